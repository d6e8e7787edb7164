#!/usr/bin/env bash
# Restoration on mastered music (the excerpts of music_set.sh), side by side
# with ffmpeg's adeclip at its best settings on this set and the A-SPADE
# anchor of aspade.h, all in this run:
#   restore-music LEVEL MEDIAN WORST         clipped at +/-1 after LEVEL dB of gain
#   restore-lossy CODEC LEVEL MEDIAN WORST   the clipped file through MP3 (lame,
#                                            192 kb/s) or Opus (opusenc, 128 kb/s),
#                                            decoded; the clip level found by the
#                                            product's own detection; CODEC-s16
#                                            decoded to 16 bits, cut at the rails
#   restore-heavy RATIO                      speed on a clipped tone and a square
#                                            wave over the speed on the music
# and the anchors' lines (`anchor-music METHOD ...`, `anchor-lossy ...`).
# ΔSDR in dB, every channel counted. Measures only.
#   music_bench.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/../scripts/install-deps.sh" bench
bin="$build/bench"
dir="$build/restore-bench/music"
source "$here/music_set.sh"

decode_music_set "$dir"
mapfile -t names < <(music_names)
"$bin/pluvex_music_bench" prepare "$dir" "${names[@]}"

# adeclip's best settings on this set: the highest mean of the three median
# ΔSDR in a sweep of window 25/55/70/100 ms, order 5/8/16/25, threshold 1/10
# and both overlap methods (overlap-add moves every sample and loses at
# every level; the threshold changes nothing here).
adeclip="adeclip=m=s:w=100:a=16:t=1"
# Lossy clipping: first the product, which finds the level and its band by
# itself (restore/lossy_level.h); then, as anchors, the level set by hand at
# full scale, samples within `band` of it taken as clipped and kept beyond
# the band's inner edge, or each beyond its own decoded magnitude less the
# codec's ripple (offline, unbounded); and the level found by the benchmark's
# first prototype, lossy_detection.h. 0.12 and 0.03 were the best of 0.03 to
# 0.2 and 0.03 to 0.06 here.
band=0.12
ripple=0.03

outside() {  # the outside tools on one clipped excerpt: NAME LEVEL
  local y="$dir/$1.$2"
  ffmpeg -nostdin -y -loglevel error -i "$y.y.wav" -af "$adeclip" -c:a pcm_f32le "$y.adeclip.wav"
  lame --quiet -b 192 --cbr "$y.y.wav" "$y.mp3"
  ffmpeg -nostdin -y -loglevel error -i "$y.mp3" -c:a pcm_f32le "$y.mp3.wav"
  # As most decoders export it: 16 bits, the overshoot past full scale cut at the rails.
  ffmpeg -nostdin -y -loglevel error -i "$y.mp3" -c:a pcm_s16le "$y.mp3-s16.wav"
  # opusenc reports the WAV chunks it skips.
  opusenc --quiet --bitrate 128 "$y.y.wav" "$y.opus" 2>/dev/null
  ffmpeg -nostdin -y -loglevel error -i "$y.opus" -ar 44100 -c:a pcm_f32le "$y.opus.wav"
  ffmpeg -nostdin -y -loglevel error -i "$y.opus" -ar 44100 -c:a pcm_s16le "$y.opus-s16.wav"
  local codec
  for codec in mp3 opus; do
    ffmpeg -nostdin -y -loglevel error -i "$y.$codec.wav" -af "$adeclip" -c:a pcm_f32le "$y.$codec.adeclip.wav"
  done
}
export -f outside
export dir adeclip
for name in "${names[@]}"; do for level in 3 6 10; do echo "$name $level"; done; done |
  xargs -P "$(nproc)" -L 1 bash -c 'outside "$0" "$1"'

echo "== mastered music: ${#names[@]} excerpts of 10 s, stereo, clipped at +3, +6 and +10 dB"
# The first method is the product (--quality normal), then its fast and best
# configurations; then the anchors, and the prototypes of what the streaming
# layer does not offer yet (long frames for long runs, the stereo model).
"$bin/pluvex_music_bench" quality "$dir" \
  restore,restore:quality=0,restore:quality=2,adeclip,aspade,cluster,stereo:system=600/floor=0.1 "${names[@]}"
for codec in mp3 opus; do
  echo "== the same through $codec, decoded; baseline: the decoded clipped file"
  "$bin/pluvex_music_bench" lossy "$dir" "$codec" \
    "restore,restore:band=$band,solve:band=$band/ripple=$ripple,detect,adeclip,aspade:band=$band" "${names[@]}"
done
for codec in mp3-s16 opus-s16; do
  echo "== the same through ${codec%-s16}, decoded to 16 bits (clipped again at the rails)"
  "$bin/pluvex_music_bench" lossy "$dir" "$codec" "restore,restore:band=$band" "${names[@]}"
done
echo "== heavy clipping against the music at +6 dB"
PLUVEX_BENCH_THREADS=1 "$bin/pluvex_music_bench" heavy "$dir" restore 10 "${names[@]}"
