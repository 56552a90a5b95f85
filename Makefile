# Front door. `make test` and `make demo` install what is missing (as root),
# build and run. Set JOBS to limit parallel compilation.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-cpp test-browser demo bench fuzz format clean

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
	$(MAKE) test-browser

# The demo DMS with the sample receipts and the viewer in front of it, on
# loopback ports 8180 and 8181; prints the URLs to open; Ctrl-C stops both.
demo: build
	BUILD="$(BUILD)" scripts/demo.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan
