#!/usr/bin/env bash
# Whole-process time and peak memory of pluvex on a 10-minute mono 44.1 kHz
# 16-bit WAV, against sox merely copying the same file, in the same run.
#   cli_bench.sh BUILD_DIR [ROUNDS]
# Prints each round, then `ratio time VALUE` (pluvex / sox copy, medians) and
# `ratio memory VALUE` (pluvex peak / (2.2 x PCM size + 16 MiB)). Reports only:
# nothing here fails on a figure. Needs sox and /usr/bin/time (Debian: sox, time).
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR [ROUNDS]}"
rounds="${2:-7}"
pluvex="$build/pluvex"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Music-like enough for the pass: a chord driven past full scale, so the peaks clip.
sox -q -D -n -r 44100 -b 16 -c 1 "$work/in.wav" synth 600 sine 82 sine 123 sine 196 vol 1.5 2>/dev/null
frames=$(soxi -s "$work/in.wav")
pcm=$((frames * 2))
echo "input: $frames frames, $pcm bytes of PCM"

# Wall time from the shell's own clock (microseconds, no extra process); time(1)
# rounds to 10 ms, too coarse for runs of a few tenths of a second.
# Each run starts with nothing left to write back: sox leaves its copy dirty in
# the page cache, and the disk working that off would otherwise fall on
# whichever run follows it.
measure() {  # prints "seconds kilobytes"
    sync
    local start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null 2>&1
    local end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" -v m="$(cat "$work/time.txt")" 'BEGIN {printf "%.3f %d\n", e - s, m}'
}

sox_times=() pluvex_times=() pluvex_peak=0
for ((k = 1; k <= rounds; ++k)); do
    # Alternate the order so that a change in the machine's load falls on both.
    if ((k % 2)); then
        read -r s _ < <(measure sox "$work/in.wav" "$work/copy.wav")
        read -r p m < <(measure "$pluvex" -q "$work/in.wav" "$work/out.wav")
    else
        read -r p m < <(measure "$pluvex" -q "$work/in.wav" "$work/out.wav")
        read -r s _ < <(measure sox "$work/in.wav" "$work/copy.wav")
    fi
    echo "round $k: sox copy ${s}s, pluvex ${p}s, pluvex peak ${m} KiB"
    sox_times+=("$s") pluvex_times+=("$p")
    ((m > pluvex_peak)) && pluvex_peak=$m
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
s=$(median "${sox_times[@]}")
p=$(median "${pluvex_times[@]}")
limit_kib=$(((pcm * 22 / 10 + 16 * 1048576) / 1024))
echo "median: sox copy ${s}s, pluvex ${p}s; pluvex peak ${pluvex_peak} KiB, limit ${limit_kib} KiB"
awk -v p="$p" -v s="$s" 'BEGIN {printf "ratio time %.3f\n", p / s}'
awk -v m="$pluvex_peak" -v l="$limit_kib" 'BEGIN {printf "ratio memory %.3f\n", m / l}'
