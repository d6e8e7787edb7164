#!/usr/bin/env bash
# Peak restoration benchmark: quality on rendered recordings made hot and
# clipped, and speed against ffmpeg's adeclip on a 10-minute file clipped at
# +6 dB, side by side in this run, then the mastered-music set of
# music_bench.sh. Ends with `restore LEVEL MEDIAN_DSDR WORST_DSDR` per level,
# `restore-speed RATIO` (adeclip's time over ours) and music_bench.sh's lines.
#   restore_bench.sh BUILD_DIR
# Material: render_material.sh. Each stereo channel is restored on its own.
# Measures only.
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
bin="$build/bench"
work="$build/restore-bench"
bash "$here/render_material.sh" "$build" "$work"

material=("$work"/{drums,bass,guitar,piano,strings,speech,mix}.wav)
echo "== quality with order 256 instead of 128, for comparison"
PLUVEX_RESTORE_ORDER=256 "$bin/pluvex_restore_bench" quality "${material[@]}" | sed 's/^/order256: /'
echo "== quality"
"$bin/pluvex_restore_bench" quality "${material[@]}"

echo "== speed: 10 minutes of the mix, mono, clipped at +6 dB"
"$bin/pluvex_restore_bench" make-long "$work/mix.wav" 600 6 "$work/long-x.wav" "$work/long-y.wav"
start=$(date +%s.%N)
ffmpeg -nostdin -y -loglevel error -i "$work/long-y.wav" -af adeclip=m=s:t=1:a=5:w=70 -c:a pcm_f32le "$work/long-adeclip.wav"
end=$(date +%s.%N)
peer=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
"$bin/pluvex_restore_bench" speed "$work/long-x.wav" "$work/long-y.wav" "$work/long-adeclip.wav" "$peer"

echo "== pluvex --restore end to end on the same file, against adeclip's time above"
sync
start=$(date +%s.%N)
"$build/pluvex" -q --restore --float "$work/long-y.wav" "$work/long-pluvex.wav"
end=$(date +%s.%N)
ours=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
"$bin/pluvex_restore_bench" dsdr "$work/long-x.wav" "$work/long-y.wav" "$work/long-pluvex.wav" | sed 's/^/pluvex --restore: /'
echo "adeclip ${peer}s, pluvex --restore ${ours}s (whole process: read, restore, write, verify)"
awk -v p="$peer" -v o="$ours" 'BEGIN { printf "restore-cli-speed %.1f\n", p / o }'

echo "== peak memory of pluvex --restore on 10 minutes of stereo 16-bit"
sox -q "$work/long-y.wav" -b 16 -c 2 "$work/long-stereo.wav"
frames=$(soxi -s "$work/long-stereo.wav")
pcm=$((frames * 4))
/usr/bin/time -f '%M' -o "$work/rss.txt" "$build/pluvex" -q --restore "$work/long-stereo.wav" "$work/long-stereo-out.wav"
peak_kib=$(cat "$work/rss.txt")
limit_kib=$(((pcm * 15 / 10 + 64 * 1048576) / 1024))
echo "peak ${peak_kib} KiB, limit (1.5 x PCM + 64 MiB) ${limit_kib} KiB"
awk -v m="$peak_kib" -v l="$limit_kib" 'BEGIN { printf "restore-cli-memory %.3f\n", m / l }'
rm -f "$work"/long-*.wav "$work/rss.txt"

bash "$here/music_bench.sh" "$build"
