# Entry points for people and CI. Every target first installs the Debian
# packages the project needs (scripts/install-deps.sh; root, idempotent).
#
#   make run [PORT=8765] [INSTANCE=moxhaven-local] [ARGS="--logs-path $HOME/.cache/moxhaven/logs"]
#   make test     the layout check (clang-format), ASan+UBSan build and TSan build of
#                 everything with warnings as errors, each with all tests, then each
#                 fuzz target for FUZZ_TEST_SECONDS (20)
#   make format   lay the sources out as .clang-format says
#   make lint     the .clang-tidy checks over the debug build's sources
#   make check    a plain debug build with all tests (quicker, for development)
#   make bench    Release build, every benchmark's table
#   make fuzz [FUZZ_SECONDS=60]  clang build of the fuzz targets, each run for FUZZ_SECONDS
#   make soak [SOAK_SECONDS=600]  Release build, the soak test on CPUs 0 and 1, its table as it runs

PORT ?= 8765
INSTANCE ?= moxhaven-local
ARGS ?=
GENERATOR := -G Ninja
CMAKE_COMMON := -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
CTEST := ctest --output-on-failure --timeout 300

.PHONY: deps deps-run release run test test-format test-asan test-tsan check bench clean fuzz fuzz-build test-fuzz soak format lint

deps:
	@./scripts/install-deps.sh

deps-run:
	@./scripts/install-deps.sh run

release: deps-run
	cmake -S . -B build/release $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release --target mox

# The daemon announces nothing, so make says where it will listen first.
run: release
	cmake --build build/release --target mox-client
	@echo "mox: will listen on ws://127.0.0.1:$(PORT)/ as instance $(INSTANCE)$(if $(filter 0,$(PORT)), (port 0 picks a free port that is not reported))"
	@echo "mox: stop it with Ctrl-C, or Ctrl-D (end of standard input)"
	@echo "mox: try ./build/release/mox-client --port $(PORT) tolva.api.FsApi getGreeting"
	./build/release/mox --port $(PORT) --instance $(INSTANCE) $(ARGS)

test: test-format test-asan test-tsan test-fuzz

SOURCES = git ls-files '*.cpp' '*.hpp'

# The tree as .clang-format lays it out: `make format` rewrites it so,
# `make test` fails on any file that differs.
format:
	clang-format -i $$($(SOURCES))

test-format: deps
	clang-format --dry-run --Werror $$($(SOURCES))

# The checks of .clang-tidy over every source the debug build compiles.
lint: deps
	cmake -S . -B build/debug $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug
	./scripts/lint.sh

test-asan: deps
	cmake -S . -B build/asan $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DMOX_SANITIZE=address -DMOX_WERROR=ON
	cmake --build build/asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan: deps
	cmake -S . -B build/tsan $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DMOX_SANITIZE=thread -DMOX_WERROR=ON
	cmake --build build/tsan
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" $(CTEST)

check: deps
	cmake -S . -B build/debug $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug
	cd build/debug && $(CTEST)

bench: deps
	cmake -S . -B build/bench $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DMOX_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build/bench
	./bench/run.sh build/bench

# The decoders under libFuzzer with ASan+UBSan (clang; the other builds stay
# on g++). `make test` runs each target FUZZ_TEST_SECONDS; new inputs go to
# build/fuzz/fuzz-work, the seeds in fuzz/corpus stay as they are.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 20

fuzz-build: deps
	cmake -S . -B build/fuzz $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF -DMOX_FUZZ=ON -DMOX_WERROR=ON
	cmake --build build/fuzz --target fuzzers

fuzz: fuzz-build
	./fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	./fuzz/run.sh build/fuzz $(FUZZ_TEST_SECONDS)

# 100 connections of mixed load on one daemon for SOAK_SECONDS, on the two
# CPUs kept for measurements; prints calls, bytes, mismatches and the
# daemon's memory, descriptors and threads as it goes, and the growth of its
# memory from the end of the first minute to the end.
SOAK_SECONDS ?= 600

soak: deps
	cmake -S . -B build/soak $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
	cmake --build build/soak --target test_soak
	MOX_SOAK_SECONDS=$(SOAK_SECONDS) taskset -c 0,1 ./build/soak/tests/test_soak

clean:
	rm -rf build
