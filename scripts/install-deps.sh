#!/usr/bin/env bash
# Installs the Debian packages a build needs when they are missing.
#   install-deps.sh release  what a plain build of the tool needs (make install)
#   install-deps.sh deb      that, and what makes the Debian package (make deb)
#   install-deps.sh native   compilers, test and benchmark libraries, libsndfile,
#                            what the install and package tests run, and the LV2
#                            headers and what tests the plug-ins (lilv, its tools,
#                            LV2's own validator, ffmpeg as a host), and FFTW
#                            and Eigen for the benchmarks' own baseline
#   install-deps.sh win32    the mingw-w64 cross compiler and 32-bit Wine
#   install-deps.sh all      native and win32
#   install-deps.sh bench    what the restoration benchmark renders and measures against
set -euo pipefail

# sox and ffmpeg are the tests' independent readers of the files pluvex writes;
# flac checks the FLAC streams pluvex writes to a pipe.
# The JSON report is written with nlohmann-json (headers only); every build
# makes the LV2 plug-in, from LV2's headers.
release=(g++ cmake make libsndfile1-dev nlohmann-json3-dev libacl1-dev lv2-dev)
# dpkg-shlibdeps (dpkg-dev) finds the package's dependencies, reading the
# binaries with file and objdump.
deb=("${release[@]}" dpkg-dev file binutils)
# The install tests build consumers with pkg-config, render the man page with
# man-db and read the zsh completion with zsh itself.
native=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev nlohmann-json3-dev libacl1-dev
        clang libclang-rt-14-dev sox ffmpeg flac lv2-dev liblilv-dev lilv-utils sordi
        dpkg-dev file binutils pkgconf man-db zsh libfftw3-dev libeigen3-dev)
# g++ builds the toolbar bitmap generator, which runs on the build machine.
win32=(cmake make g++ g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)
# The mastered-music set comes from the game-music packages; lame and
# opus-tools make its lossy copies.
bench=(ffmpeg fluidsynth fluid-soundfont-gm espeak-ng sox lame opus-tools
       hedgewars-data extremetuxracer-data neverball-common)

case "${1:-all}" in
  release) wanted=("${release[@]}") ;;
  deb) wanted=("${deb[@]}") ;;
  native) wanted=("${native[@]}") ;;
  win32) wanted=("${win32[@]}") ;;
  all) wanted=("${native[@]}" "${win32[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  *) echo "usage: $0 release|deb|native|win32|all|bench" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "installing: ${missing[*]}"
for pkg in "${missing[@]}"; do
  # 32-bit Wine needs the i386 architecture before the package lists are read.
  if [[ "$pkg" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
  fi
done
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
