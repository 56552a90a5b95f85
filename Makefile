# Front door. `make test` and `make demo` install what is missing (as root),
# build and run. Set JOBS to limit parallel compilation.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-cpp demo bench fuzz format clean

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

test: test-cpp

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan
