# Thin wrappers; see README.md.
BUILD_DIR   ?= build/test
RELEASE_DIR ?= build/release
FUZZ_DIR    ?= build/fuzz
JOBS        ?= $(shell nproc)
# The long tests mostly wait on the product's own timers (settle times, key frames,
# retries) and use a fraction of a core each, so twice as many run as there are cores.
TEST_JOBS   ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: setup build test demo bench fuzz format clean

setup:
	@scripts/setup

# Tests run under AddressSanitizer + UndefinedBehaviorSanitizer; benchmarks are left to `make bench`.
# The test build uses clang and lld: at -O0 under the sanitizers clang compiles our
# sources in about half GCC's time. It also compiles each target's sources in batches
# (a unity build): the shared headers and the templates they instantiate are compiled
# once per batch instead of once per file. Release builds keep the system compiler and
# compile every file on its own, so a file that leans on a neighbour's includes fails there.
$(BUILD_DIR)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTAPLINE_SANITIZE=ON -DTAPLINE_BENCH=OFF -DTAPLINE_LIB_PCH=ON -DCMAKE_UNITY_BUILD=ON \
	  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld

# The release build is what `make demo` and `make bench` run: the programs and the
# benchmarks, with the system compiler; the test programs live in the test build only.
$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAPLINE_TESTS=OFF

build: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

test: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

demo: build
	scripts/demo $(RELEASE_DIR)

bench: build
	scripts/bench $(RELEASE_DIR)

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAPLINE_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz
	scripts/fuzz $(FUZZ_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
