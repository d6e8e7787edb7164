# Front door to the CMake build. Each build has its own folder under build/.
JOBS ?= $(shell nproc)

.PHONY: all native win32 sanitize tsan fuzz test test-native test-sanitize test-tsan test-win32 test-fuzz test-hunt bench bench-restore \
        bench-lv2 install-lv2 demo deps clean
.PHONY: release install deb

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

tsan:
	bash scripts/install-deps.sh native
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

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
	$(MAKE) test-tsan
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

# Races in the pipeline, the restorer and the tool, under ThreadSanitizer.
test-tsan: tsan
	ctest --preset tsan

test-win32: win32
	$(MAKE) native
	ctest --preset win32

# The harness that hunts for classes of faults (label `hunt`), with 20 times
# the generated cases of `make test`; PLUVEX_HUNT_SEED=N picks other cases.
test-hunt: native
	PLUVEX_HUNT_SCALE=20 ctest --preset native -L hunt

# Each fuzzer for FUZZ_SECONDS from its committed seeds; longer runs: FUZZ_SECONDS=300.
FUZZ_SECONDS ?= 20
test-fuzz: fuzz
	bash fuzz/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS)

# What a user builds: a plain CMake build (optimised, no tests), installed
# under PREFIX, into DESTDIR when given (staging for a package).
PREFIX ?= /usr/local
RELEASE_DIR ?= build/release
DEB_DIR ?= build/deb

release:
	bash scripts/install-deps.sh release
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR)

# The Debian package of the same tree under /usr: DEB_DIR/pluvex_VERSION_ARCH.deb.
deb:
	bash scripts/install-deps.sh deb
	$(MAKE) release PREFIX=/usr RELEASE_DIR=$(DEB_DIR)
	cd $(DEB_DIR) && cpack -G DEB

bench: native
	bash bench/run_bench.sh build/native

# Peak restoration: quality on rendered material and on mastered music from Debian's
# game-music packages (also through MP3 and Opus), against ffmpeg's adeclip and an
# A-SPADE anchor, speed against adeclip, and heavy clipping against music.
bench-restore: native
	bash bench/restore_bench.sh build/native

# The LV2 plug-ins through lilv, blocks of 256: speed on music and on the worst
# cases, and the latency.
bench-lv2: native
	bash bench/lv2_bench.sh build/native

# The LV2 bundle into ~/.lv2/, or into $(DESTDIR)$(PREFIX)/lib/lv2/ when either is given.
install-lv2: native
	bash scripts/install-lv2.sh build/native/pluvex.lv2 \
	  "$(if $(or $(DESTDIR),$(PREFIX)),$(DESTDIR)$(or $(PREFIX),/usr/local)/lib/lv2,$(HOME)/.lv2)"

# The sample the project makes, restored (the default), and repaired by
# --exact for comparison; -f: each run replaces the last one's files.
demo: native
	mkdir -p build/demo
	build/native/pluvex_demo_signal build/demo/clipped.wav
	build/native/pluvex -f --labels build/demo/labels.txt --plot build/demo/restored.svg \
	  build/demo/clipped.wav build/demo/restored.wav
	build/native/pluvex -f --exact --plot build/demo/exact.svg build/demo/clipped.wav build/demo/exact.wav
	@echo "build/demo: clipped.wav, restored.wav (the peaks rebuilt above full scale, the whole file lowered"
	@echo "  to fit), labels.txt (import as labels), restored.svg (open in a browser); exact.wav and exact.svg:"
	@echo "  the plug-in's repair by --exact"

clean:
	rm -rf build
