# make run: install what is missing, build and start VELTO.
# make test: install what is missing, build with AddressSanitizer and UBSan, run every test.
# JOBS=N limits the parallel compile and test jobs of every target (e.g. `make test JOBS=2`).
# make package: the Debian packages velto and velto-server; make test-package checks them.
# make fuzz: every parser of outside input under libFuzzer, FUZZ_SECONDS each.
# make format: rewrites the C++ sources in the house style (.clang-format); make test checks it.
.PHONY: run test test-tsan deps build-release build-test bench package test-package fuzz format clean

RELEASE_DIR := build/release
TEST_DIR := build/test
CMAKE_FLAGS ?=
JOBS ?=

ifneq ($(strip $(JOBS)),)
ifeq ($(shell echo '$(JOBS)' | grep -Ex '[1-9][0-9]*'),)
$(error JOBS must be a whole number of at least 1, not "$(JOBS)")
endif
endif
BUILD_JOBS := $(if $(strip $(JOBS)),-j $(JOBS))
TEST_JOBS := -j$(or $(strip $(JOBS)),2)

deps:
	./scripts/install-deps.sh

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) $(BUILD_JOBS)

# Builds the app, the agent and the team server with the local server's address and token
# compiled in, then starts both.
run: deps
	CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS="$(JOBS)" ./scripts/run-local.sh $(RELEASE_DIR)

# The benchmarks are built here too, so a change that breaks one fails the tests.
build-test:
	./scripts/install-deps.sh --test
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_TESTS=ON -DVELTO_SANITIZE=ON -DVELTO_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_DIR) $(BUILD_JOBS)

test: build-test
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure $(TEST_JOBS)

# The supervisor's threads and locks under ThreadSanitizer.
TSAN_DIR := build/tsan
test-tsan:
	./scripts/install-deps.sh --test
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_TESTS=ON -DVELTO_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) $(BUILD_JOBS) --target test_supervisor test_scenarios
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure $(TEST_JOBS) -R '^(Backend|WorkLoop|PlanHandling|PlanExchange|PermissionPolicy|SendMessage|Listening|DesktopNotice)\.'

# A Release build with Debian's hardening flags, packed by CPack. Its own tree, so that nothing
# `make run` compiles in (a local server's address and token) can reach a package; only the three
# packaged programs are built.
PACKAGE_DIR := build/package
# Every hardening option, so that symbols are bound at start and their table is read-only.
package: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_DIR) $(BUILD_JOBS) --target velto zeph velto-server
	rm -f $(PACKAGE_DIR)/*.deb
	cd $(PACKAGE_DIR) && cpack -G DEB

test-package: package
	./scripts/install-deps.sh --package
	./scripts/test-packages.sh $(PACKAGE_DIR)

bench: deps
	./scripts/install-deps.sh --bench
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) $(BUILD_JOBS)
	./scripts/run-benchmarks.sh $(RELEASE_DIR)

# Every parser of outside input under libFuzzer (clang, AddressSanitizer, UBSan), FUZZ_SECONDS each.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
fuzz:
	./scripts/install-deps.sh --fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVELTO_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) $(BUILD_JOBS) --target fuzz_targets
	./scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

format:
	./scripts/install-deps.sh --test
	cmake -DSOURCE_DIR=$(CURDIR) -DCLANG_FORMAT=$$(command -v clang-format-14 || command -v clang-format) -DFIX=ON \
	  -P cmake/check_format.cmake

clean:
	rm -rf build
