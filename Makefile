# qelvo-scale-reader: `make` alone lists the targets.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_REL := build/release
BUILD_SAN := build/asan
BUILD_TSAN := build/tsan
BUILD_FUZZ := build/fuzz
# ARCH=arm64 or ARCH=armhf: deb, deb-check, demo and cross-test for the board, cross-built
# here (build/cross-ARCH) and run under user-mode emulation. Without it, or set to this
# machine's own architecture, everything is the native build as always.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
CROSS := $(filter-out $(NATIVE_ARCH),$(ARCH))
CMAKE_GEN := -G Ninja $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: help deps deps-demo deps-bench deps-test deps-deb build build-asan test demo demo-interactive bench tsan fuzz deb deb-check \
  deps-cross cross-test clean

help:
	@echo "qelvo-scale-reader $$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) -- make targets (Debian 12):"
	@echo "  make build             optimised build: build/release/bin/qelvo-scale-reader (log: build/release/build.log)"
	@echo "  make demo              build, then the whole weighing path against simulators on 127.0.0.1"
	@echo "  make demo-interactive  the same set-up, then type console commands yourself"
	@echo "  make test              sanitizer build (clang) and every test (about 7½ min on 2 idle cores from scratch)"
	@echo "  make deb               Debian packages in build/deb, then their checks (lintian, systemd-analyze)"
	@echo "  make deb-check         only the checks of the packages already built"
	@echo "  make bench             benchmarks (optimised build)"
	@echo "  make tsan              ThreadSanitizer run (TSAN_PROGRAMS=\"ws_test gateway_test\" or TSAN_TESTS=regex)"
	@echo "  make fuzz              libFuzzer targets (clang)"
	@echo "  make deps              only install the Debian packages the build needs"
	@echo "  make deb ARCH=arm64    packages for the board (arm64 or armhf), cross-built here in"
	@echo "                         build/cross-ARCH; also deb-check, demo and cross-test ARCH=..."
	@echo "                         (run under qemu-user-static; README: Install on the box)"
	@echo "  make clean             remove build/"
	@echo "Every target installs missing Debian packages first (scripts/install-deps.sh)."

deps:
	@bash scripts/install-deps.sh

deps-demo:
	@bash scripts/install-deps.sh --demo

deps-bench:
	@bash scripts/install-deps.sh --bench

deps-test:
	@bash scripts/install-deps.sh --test

deps-deb:
	@bash scripts/install-deps.sh --deb

deps-cross:
	@[ -n "$(CROSS)" ] || { echo "deps-cross: give ARCH=arm64 or ARCH=armhf"; exit 2; }
	@bash scripts/install-deps.sh --cross $(CROSS)

$(BUILD_REL)/build.ninja:
	@cmake -S . -B $(BUILD_REL) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQELVO_TESTS=OFF -DQELVO_BENCH=OFF >/dev/null

# Compiler output goes to a log; the terminal shows progress, or the errors when it fails.
build: deps $(BUILD_REL)/build.ninja
	@echo "build: compiling $(BUILD_REL) (log: $(BUILD_REL)/build.log)"
	@if cmake --build $(BUILD_REL) -j $(JOBS) > $(BUILD_REL)/build.log 2>&1; then \
	  echo "build: done, $(BUILD_REL)/bin/qelvo-scale-reader"; \
	else \
	  grep -E -A5 'error|FAILED' $(BUILD_REL)/build.log | head -n 60; echo "build: FAILED (see $(BUILD_REL)/build.log)"; exit 1; \
	fi

# -O0 -g0: the sanitizer reports still name the functions (UBSan also the source lines);
# optimisation and debug information would only lengthen the build.
# The sanitizer build compiles with clang: on this code it takes about 60 % of g++'s time
# (Beast and Asio templates above all). The optimised build stays g++. TEST_CXX=g++ (with
# TEST_CC=gcc) tests a g++ build instead; a build directory made with another compiler is
# configured afresh.
TEST_CC ?= clang
TEST_CXX ?= clang++
build-asan: deps-test
	@want=$$(command -v $(TEST_CXX)); have=$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(BUILD_SAN)/CMakeCache.txt 2>/dev/null); \
	if [ -n "$$have" ] && [ "$$(readlink -f "$$have")" != "$$(readlink -f "$$want")" ]; then \
	  echo "build-asan: $(BUILD_SAN) was made with $$have; configuring it afresh for $$want"; rm -rf $(BUILD_SAN); \
	fi
	@CC=$(TEST_CC) CXX=$(TEST_CXX) cmake -S . -B $(BUILD_SAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" \
	  -DQELVO_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -DQELVO_PCH=ON >/dev/null
	@cmake --build $(BUILD_SAN) -j $(JOBS)

test: build-asan
	@cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# TSAN_PROGRAMS="ws_test protocol_link_test gateway_test" builds and runs only those test
# programs (ctest names carry no program prefix); otherwise everything, filtered by TSAN_TESTS.
tsan: deps-test
	@cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQELVO_TSAN=ON >/dev/null
	@if [ -n "$(TSAN_PROGRAMS)" ]; then \
	  cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(TSAN_PROGRAMS) && \
	  for p in $(TSAN_PROGRAMS); do \
	    exe=$$(find $(BUILD_TSAN)/tests -type f -name "$$p" -perm -u+x | head -n 1); \
	    echo "tsan: $$exe"; \
	    (cd "$$(dirname "$$exe")" && QELVO_BUILD_DIR="$(CURDIR)/$(BUILD_TSAN)" TSAN_OPTIONS=halt_on_error=1 "./$$p") || exit 1; \
	  done; \
	else \
	  cmake --build $(BUILD_TSAN) -j $(JOBS) && \
	  cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R "$(TSAN_TESTS)"; \
	fi

ifeq ($(CROSS),)
demo: deps-demo build
	@bash scripts/demo.sh
else
# The board's gateway under the emulator; the simulators are this machine's own.
demo: deps-demo deps-cross $(BUILD_REL)/build.ninja
	@echo "demo: compiling the simulators in $(BUILD_REL) (log: $(BUILD_REL)/build.log)"
	@cmake --build $(BUILD_REL) -j $(JOBS) --target qelvo-cs-sim qelvo-scale-sim qelvo-camera-sim qelvo-core-sim \
	  > $(BUILD_REL)/build.log 2>&1 || { grep -E -A5 'error|FAILED' $(BUILD_REL)/build.log | head -n 60; exit 1; }
	@ARCH=$(CROSS) bash packaging/build-deb.sh --compile-only qelvo-scale-reader
	@DEMO_ARCH=$(CROSS) DEMO_NO_BUILD=1 bash scripts/demo.sh
endif

demo-interactive: deps-demo build
	@bash scripts/demo.sh --interactive

deb: $(if $(CROSS),deps-cross,deps-deb)
	@ARCH=$(CROSS) bash packaging/build-deb.sh
	@ARCH=$(CROSS) bash packaging/check-deb.sh

deb-check: $(if $(CROSS),deps-cross,deps-deb)
	@ARCH=$(CROSS) bash packaging/check-deb.sh

# The non-sanitizer test build for the board, run under the emulator: CROSS_TESTS (ctest
# regular expression) narrows it; scripts/cross-test.sh names what is left out and why.
cross-test: deps-test deps-cross
	@[ -n "$(CROSS)" ] || { echo "cross-test: give ARCH=arm64 or ARCH=armhf"; exit 2; }
	@ARCH=$(CROSS) bash scripts/cross-test.sh

# The benchmarks are switched on in the optimised build's tree (the build alone needs no
# benchmark library).
bench: deps-bench build
	@cmake -S . -B $(BUILD_REL) -DQELVO_BENCH=ON >/dev/null
	@cmake --build $(BUILD_REL) -j $(JOBS) > $(BUILD_REL)/build.log 2>&1 || { tail -n 30 $(BUILD_REL)/build.log; exit 1; }
	@bash scripts/bench.sh

# A unity build with the precompiled header, as the test build: several times faster here
# than object by object (the six targets alone in about 8 minutes).
fuzz: deps-test
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQELVO_TESTS=OFF -DQELVO_FUZZ=ON \
	  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -DQELVO_PCH=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g -O1" >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@echo "fuzz targets in $(BUILD_FUZZ)/tests/fuzz"

clean:
	rm -rf build
