# Front door to the CMake build. Each build has its own folder under build/.
JOBS ?= $(shell nproc)

.PHONY: all native win32 sanitize fuzz test test-native test-sanitize test-win32 test-fuzz bench bench-restore demo deps clean

all: native

deps:
	bash scripts/install-deps.sh all

native:
	bash scripts/install-deps.sh native
	cmake --preset native
	cmake --build --preset native -j $(JOBS)

.PHONY: scalar test-scalar
scalar:
	bash scripts/install-deps.sh native
	cmake --preset scalar
	cmake --build --preset scalar -j $(JOBS)

sanitize:
	bash scripts/install-deps.sh native
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)

fuzz:
	bash scripts/install-deps.sh native
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

win32:
	bash scripts/install-deps.sh win32
	cmake --preset win32
	cmake --build --preset win32 -j $(JOBS)

test: deps
	$(MAKE) test-native
	$(MAKE) test-scalar
	$(MAKE) test-sanitize
	$(MAKE) test-win32
	$(MAKE) test-fuzz

test-native: native
	ctest --preset native

# The portable repair is compared with the native build's SSE2 results.
test-scalar: scalar
	$(MAKE) native
	ctest --preset scalar

test-sanitize: sanitize
	ctest --preset sanitize

test-win32: win32
	$(MAKE) native
	ctest --preset win32

# Each fuzzer for FUZZ_SECONDS from its committed seeds; longer runs: FUZZ_SECONDS=300.
FUZZ_SECONDS ?= 20
test-fuzz: fuzz
	bash fuzz/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS)

bench: native
	bash bench/run_bench.sh build/native

# Peak restoration: quality on rendered material and on mastered music from Debian's
# game-music packages (also through MP3 and Opus), against ffmpeg's adeclip and an
# A-SPADE anchor, speed against adeclip, and heavy clipping against music.
bench-restore: native
	bash bench/restore_bench.sh build/native

demo: native
	mkdir -p build/demo
	build/native/pluvex_demo_signal build/demo/clipped.wav
	build/native/pluvex --labels build/demo/labels.txt --plot build/demo/plot.svg \
	  build/demo/clipped.wav build/demo/repaired.wav
	build/native/pluvex --restore --plot build/demo/restored.svg build/demo/clipped.wav build/demo/restored.wav
	@echo "build/demo: clipped.wav, repaired.wav, labels.txt (import as labels), plot.svg (open in a browser);"
	@echo "  restored.wav and restored.svg: the peaks rebuilt above full scale by --restore"

clean:
	rm -rf build
