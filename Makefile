# Front door. `make check` is what CI runs; `make demo` shows a dictation.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache, where installed, lets several build trees share compiled objects.
LAUNCHER := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: deps build test asan tsan check bench demo run clean format lint layers fuzz fuzz-build fuzz-ci

deps:
	bash scripts/install-deps.sh

build:
	cmake -S . -B build -G Ninja $(LAUNCHER) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

# AddressSanitizer + UBSan over every test.
asan:
	cmake -S . -B build-asan -G Ninja $(LAUNCHER) -DKELO_SANITIZE=address -DKELO_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests labelled concurrency.
tsan:
	cmake -S . -B build-tsan -G Ninja $(LAUNCHER) -DKELO_SANITIZE=thread -DKELO_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target kelo_concurrency_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest -L concurrency --output-on-failure -j $(JOBS)

# libFuzzer targets (clang, ASan/UBSan), each run FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja $(LAUNCHER) -DKELO_FUZZ=ON -DKELO_BUILD_TESTS=OFF -DKELO_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target kelo_fuzz_all

fuzz: fuzz-build
	bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Every fuzz target briefly, as CI runs them.
fuzz-ci: fuzz-build
	bash scripts/fuzz.sh build-fuzz 20

# Format and clang-tidy first: quick, and they need only a configured build.
check: lint layers test asan tsan fuzz-ci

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
lint:
	cmake -S . -B build -G Ninja $(LAUNCHER) $(CMAKE_FLAGS)
	cmake --build build --target kelo_generated_headers
	bash scripts/lint.sh build $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
