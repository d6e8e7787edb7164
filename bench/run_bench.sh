#!/usr/bin/env bash
# Runs the repair benchmark from a build folder; the output ends with one
# `ratio SIGNAL VALUE` line per signal (repair time / memcpy time).
#   run_bench.sh BUILD_DIR [benchmark options...]
# Repetitions are interleaved at random so that a change in the machine's load
# falls on the pass and the copy alike. Never part of the tests: nothing here fails on a figure.
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR [benchmark options...]}"
shift
exec "$build/bench/pluvex_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true "$@"

