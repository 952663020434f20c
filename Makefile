# make run: install what is missing, build and start VELTO.
# make test: install what is missing, build with AddressSanitizer and UBSan, run every test.
.PHONY: run test deps build-release build-test bench clean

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

bench: build-release
	./scripts/run-benchmarks.sh $(RELEASE_DIR)

clean:
	rm -rf build
