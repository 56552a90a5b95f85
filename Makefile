# Front door. `make test` and `make demo` install what is missing (as root),
# build and run. Set JOBS to limit parallel compilation.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-cpp test-browser demo bench fuzz format clean deb test-deb

all: build

deps:
	scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Every C++ test through CTest.
test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# The page script in Debian's Chromium against the real viewer and the
# substitute DMS; playwright-core is pinned by tests/browser/package-lock.json.
test-browser:
	scripts/install-deps.sh --browser
	$(MAKE) build
	cd tests/browser && npm ci --no-audit --no-fund && TARVIK_BUILD_DIR="$(abspath $(BUILD))" node --test

test:
	$(MAKE) test-cpp
	$(MAKE) test-deb
	$(MAKE) test-browser
	$(MAKE) test-bench-smoke
	$(MAKE) test-asan
	$(MAKE) test-tsan

# The Debian package, without its tests, in build-deb/ (scripts/build-deb.sh);
# then, as root: apt install ./build-deb/tarvik-viewer_<version>_amd64.deb
deb:
	scripts/install-deps.sh --deb
	JOBS=$(JOBS) scripts/build-deb.sh

# make deb, lintian on the package, then the package installed, upgraded and
# purged in a throw-away root with the installed viewer run against the
# substitute DMS (tests/package/deb_install_test.sh).
# The package under test is compiled with line tables only and without a
# debug-symbols package: the test checks what gets installed, and full debug
# info of the Boost templates would double the time of its build.
test-deb: $(BUILD)/build.ninja
	scripts/install-deps.sh --deb
	DEB_CXXFLAGS_APPEND=-g1 DEB_BUILD_OPTIONS=noautodbgsym JOBS=$(JOBS) scripts/build-deb.sh
	scripts/install-deps.sh --deb-test
	cmake --build $(BUILD) -j $(JOBS) --target tarvik-demo-dms
	tests/package/deb_install_test.sh --deb-dir build-deb --build $(BUILD)

# The demo DMS with the sample receipts and the viewer in front of it, on
# loopback ports 8180 and 8181; prints the URLs to open; Ctrl-C stops both.
demo: build
	BUILD="$(BUILD)" scripts/demo.sh

# The viewer beside nginx as reverse proxy, both in front of one nginx DMS
# stand-in on loopback (wrk for load), then the micro-benchmarks; a few
# minutes. Writes bench/RESULTS.md.
bench: bench-build
	BENCH_COMMAND="make bench BUILD=$(BUILD)" bench/run.sh --build $(BUILD)

# A few seconds of the same harness, so that it keeps working; run from a
# copy inside a folder other users cannot enter (bench/smoke-private.sh).
test-bench-smoke: bench-build
	bench/smoke-private.sh --build $(BUILD)

.PHONY: test-bench-smoke bench-build
bench-build: deps $(BUILD)/build.ninja
	scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD) -DTARVIK_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target tarvik-viewer tarvik-viewer-check tarvik-microbench

# The C++ tests again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), the fuzz corpora replayed among them; then the concurrency
# tests with ThreadSanitizer (build-tsan). See scripts/sanitize.sh.
.PHONY: test-asan test-tsan test-fuzz-replay
test-asan: deps
	JOBS=$(JOBS) scripts/sanitize.sh asan

test-tsan: deps
	JOBS=$(JOBS) scripts/sanitize.sh tsan

# Only the fuzz corpus replays, in the sanitizer build.
test-fuzz-replay: deps
	JOBS=$(JOBS) scripts/sanitize.sh fuzz-replay

# Every libFuzzer target for FUZZ_SECONDS (clang, build-fuzz); new inputs
# and findings stay in build-fuzz.
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/install-deps.sh --fuzz
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/sanitize.sh fuzz

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-deb
