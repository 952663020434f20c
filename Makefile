# make run: install what is missing, build and start VELTO.
# make test: install what is missing, build with AddressSanitizer and UBSan, run every test.
.PHONY: run test test-tsan fuzz deps build-release build-test bench clean

RELEASE_DIR := build/release
TEST_DIR := build/test
CMAKE_FLAGS ?=

deps:
	./scripts/install-deps.sh

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR)

# Builds with the local team server's address and token compiled in, then starts both.
run: deps
	CMAKE_FLAGS="$(CMAKE_FLAGS)" ./scripts/run-local.sh $(RELEASE_DIR)

build-test:
	./scripts/install-deps.sh --test
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_TESTS=ON -DVELTO_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_DIR)

test: build-test
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j2

# The supervisor's threads and locks under ThreadSanitizer.
TSAN_DIR := build/tsan
test-tsan:
	./scripts/install-deps.sh --test
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_TESTS=ON -DVELTO_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) --target test_supervisor test_scenarios
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j2 -R '^(Backend|WorkLoop|PlanHandling|PlanExchange|PermissionPolicy|SendMessage)\.'

# Every parser of outside input under libFuzzer (clang, AddressSanitizer, UBSan), FUZZ_SECONDS each.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
fuzz:
	./scripts/install-deps.sh --fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVELTO_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) --target fuzz_targets
	./scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build-release
	./scripts/run-benchmarks.sh $(RELEASE_DIR)

clean:
	rm -rf build
