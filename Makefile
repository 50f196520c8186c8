# qelvo-scale-reader: make demo | make test | make bench | make build
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_REL := build/release
BUILD_SAN := build/asan
BUILD_TSAN := build/tsan
BUILD_FUZZ := build/fuzz
CMAKE_GEN := -G Ninja $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: deps build build-asan test demo demo-interactive bench tsan fuzz clean

deps:
	@bash scripts/install-deps.sh

$(BUILD_REL)/build.ninja:
	@cmake -S . -B $(BUILD_REL) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQELVO_TESTS=OFF -DQELVO_BENCH=ON >/dev/null

build: deps $(BUILD_REL)/build.ninja
	@cmake --build $(BUILD_REL) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_SAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DQELVO_SANITIZE=ON \
	  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=12 >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS)

test: build-asan
	@cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

tsan: deps
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQELVO_TSAN=ON >/dev/null
	@cmake --build $(BUILD_TSAN) -j $(JOBS)
	@cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R "$(TSAN_TESTS)"

demo: build
	@bash scripts/demo.sh

demo-interactive: build
	@bash scripts/demo.sh --interactive

bench: build
	@bash scripts/bench.sh

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQELVO_TESTS=OFF -DQELVO_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g -O1" >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@echo "fuzz targets in $(BUILD_FUZZ)/tests/fuzz"

clean:
	rm -rf build
