# Front door. `make check` is what CI runs; `make demo` shows a dictation.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache, where installed, lets several build trees share compiled objects.
# Its depend mode hashes the compiler's own list of headers instead of running
# the preprocessor once more: a first build costs next to nothing extra.
export CCACHE_DEPEND ?= true
LAUNCHER := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: deps build test test-only asan asan-build asan-only tsan tsan-build tsan-only check bench demo \
	run clean format lint lint-format tidy layers fuzz fuzz-build fuzz-run fuzz-ci

deps:
	bash scripts/install-deps.sh

build:
	cmake -S . -B build -G Ninja $(LAUNCHER) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	$(MAKE) --no-print-directory test-only
test-only:
	cd build && ctest --output-on-failure -j $(JOBS)

# The sanitizer builds use clang; a build folder that an older gcc set-up left
# is made anew. $(call clang_configure,DIR,FLAGS)
clang_configure = [ ! -f $(1)/CMakeCache.txt ] || grep -q '^CMAKE_CXX_COMPILER:.*clang' \
	$(1)/CMakeCache.txt || rm -rf $(1); \
	CC=clang CXX=clang++ cmake -S . -B $(1) -G Ninja $(LAUNCHER) $(2)

# AddressSanitizer + UBSan over every test. The same build holds the
# libFuzzer targets.
ASAN_CONFIGURE = $(call clang_configure,build-asan,-DKELO_SANITIZE=address -DKELO_FUZZ=ON -DKELO_BUILD_BENCH=OFF)
asan: asan-build
	$(MAKE) --no-print-directory asan-only
asan-build:
	$(ASAN_CONFIGURE)
	cmake --build build-asan -j $(JOBS)
asan-only:
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests labelled concurrency.
tsan: tsan-build
	$(MAKE) --no-print-directory tsan-only
tsan-build:
	$(call clang_configure,build-tsan,-DKELO_SANITIZE=thread -DKELO_BUILD_BENCH=OFF)
	cmake --build build-tsan -j $(JOBS) --target kelo_concurrency_tests
tsan-only:
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest -L concurrency --output-on-failure -j $(JOBS)

# libFuzzer targets (in the ASan build), each run FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz-build:
	$(ASAN_CONFIGURE)
	cmake --build build-asan -j $(JOBS) --target kelo_fuzz_all

fuzz: fuzz-build
	bash scripts/fuzz.sh build-asan $(FUZZ_SECONDS) $(JOBS)

# Every fuzz target briefly, as CI runs them.
fuzz-ci: fuzz-build
	$(MAKE) --no-print-directory fuzz-run
fuzz-run:
	bash scripts/fuzz.sh build-asan 20 $(JOBS)

# Everything CI checks; scripts/check.sh says in what order and why.
check:
	bash scripts/check.sh $(JOBS)

bench: build
	bash bench/run.sh

demo: deps build
	bash scripts/demo.sh

run: build
	./build/src/app/kelo debug

# Each module includes only the modules its CMakeLists links.
layers:
	python3 scripts/check-layers.py

format:
	find src tools tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

# Fails on a file that differs from .clang-format or draws a clang-tidy warning.
lint: lint-format tidy
lint-format:
	bash scripts/lint.sh build $(JOBS) format
# clang-tidy reads the compile commands of a configured build.
tidy:
	cmake -S . -B build -G Ninja $(LAUNCHER) $(CMAKE_FLAGS)
	cmake --build build --target kelo_generated_headers
	bash scripts/lint.sh build $(JOBS) tidy

clean:
	rm -rf build build-asan build-tsan build-fuzz build-logs
