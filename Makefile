BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# A new build folder is made for Ninja when it is installed (make deps installs
# it); a folder that exists keeps the generator it was made with.
# (Expanded when a recipe runs, so after `deps`.)
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja 2>/dev/null),-G Ninja))

.PHONY: deps configure build run test test-sanitize test-thread fuzz package po clean

deps:
	@./scripts/deps.sh

configure:
	@cmake -S . -B $(BUILD_DIR) $(call generator,$(BUILD_DIR)) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what it runs: the agent.
run: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zavivede
	./$(BUILD_DIR)/zavivede

test: deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The Debian package, $(BUILD_DIR)/zavivede_<version>_amd64.deb: only what it holds is built.
package: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zavivede zavivede_package_files
	cd $(BUILD_DIR) && cpack -G DEB

# The texts of the sources merged into every po/<language>.po, where new ones
# wait for their translation (docs/users.md#languages says which texts are
# translated, docs/development.md how to add one).
po: configure
	@cmake --build $(BUILD_DIR) --target zavivede_update_po

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B build-sanitize $(call generator,build-sanitize) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer.
test-thread: deps
	@cmake -S . -B build-thread $(call generator,build-thread) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE_THREAD=ON -DZV_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-thread -j $(JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/sanitize/tsan.supp second_deadlock_stack=1 halt_on_error=0" \
	  ctest --test-dir build-thread --output-on-failure -j $(JOBS)

# The libFuzzer programs, built with clang into build-fuzz/; bench/fuzz.sh runs them.
fuzz: deps
	@./scripts/deps.sh fuzz
	@cmake -S . -B build-fuzz $(call generator,build-fuzz) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DZV_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-sanitize build-thread build-fuzz
