# The mastered-music excerpts, sourced by restore_bench.sh: 10 s each, stereo,
# 44.1 kHz, decoded at run time from Debian's game-music packages and never
# committed. One line each: name, package, file under /usr/share/games, first
# sample (at 44.1 kHz), and what it holds.
music_set=(
  "rock      hedgewars-data       hedgewars/Data/Music/Rock.ogg       5292000 rock: drums, distorted guitars"
  "brick     hedgewars-data       hedgewars/Data/Music/Brick.ogg      4410000 rock/pop with drums"
  "city      hedgewars-data       hedgewars/Data/Music/City.ogg       5512500 pop with drums, dense"
  "spunky    extremetuxracer-data etr/music/spunkyrace-ks.ogg         882000  rock/electronic, heavily compressed"
  "castle    hedgewars-data       hedgewars/Data/Music/Castle.ogg     3528000 orchestral, full"
  "theme     hedgewars-data       hedgewars/Data/Music/main_theme.ogg 3528000 orchestral with percussion"
  "oriental  hedgewars-data       hedgewars/Data/Music/oriental.ogg   6174000 orchestral, plucked strings"
  "snow      hedgewars-data       hedgewars/Data/Music/snow.ogg       2646000 keys and bells, sparse"
  "art       hedgewars-data       hedgewars/Data/Music/Art.ogg        8599500 piano with light percussion"
  "track3    neverball-common     neverball/bgm/track3.ogg            882000  electronic with drums"
  "race1     extremetuxracer-data etr/music/race1-jt.ogg              882000  electronic"
  "title     neverball-common     neverball/bgm/title.ogg             441000  electronic, bright"
)

# Decodes every excerpt to DIR/NAME.wav (32-bit float, overshoots kept).
decode_music_set() {
  local dir="$1" line name package file first
  mkdir -p "$dir"
  for line in "${music_set[@]}"; do
    read -r name package file first _ <<<"$line"
    [ -f "/usr/share/games/$file" ] || { echo "missing /usr/share/games/$file (package $package)" >&2; return 1; }
    ffmpeg -nostdin -y -loglevel error -i "/usr/share/games/$file" \
      -af "aresample=44100,atrim=start_sample=$first:end_sample=$((first + 441000))" -c:a pcm_f32le "$dir/$name.wav"
  done
}

music_names() {
  local line
  for line in "${music_set[@]}"; do echo "${line%% *}"; done
}
