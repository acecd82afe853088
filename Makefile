# Entry points for people and CI. Every target first installs the Debian
# packages the project needs (scripts/install-deps.sh; root, idempotent).
#
#   make run [PORT=8765] [INSTANCE=moxhaven-local] [ARGS="--logs-path $HOME/.cache/moxhaven/logs"]
#   make test     ASan+UBSan build and TSan build of everything, each with all tests
#   make check    a plain debug build with all tests (quicker, for development)
#   make bench    Release build, every benchmark's table

PORT ?= 8765
INSTANCE ?= moxhaven-local
ARGS ?=
GENERATOR := -G Ninja
CMAKE_COMMON := -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
CTEST := ctest --output-on-failure --timeout 300

.PHONY: deps deps-run release run test test-asan test-tsan check bench clean

deps:
	@./scripts/install-deps.sh

deps-run:
	@./scripts/install-deps.sh run

release: deps-run
	cmake -S . -B build/release $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/release --target mox

run: release
	./build/release/mox --port $(PORT) --instance $(INSTANCE) $(ARGS)

test: test-asan test-tsan

test-asan: deps
	cmake -S . -B build/asan $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DMOX_SANITIZE=address
	cmake --build build/asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan: deps
	cmake -S . -B build/tsan $(GENERATOR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DMOX_SANITIZE=thread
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

clean:
	rm -rf build
