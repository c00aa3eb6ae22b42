# Thin wrappers around the install script and CMake.
JOBS ?= 2
BUILD := build

.PHONY: all deps build test test-native test-asan demo bench clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# Every suite: the native build (stand-in host and GNU Octave), then the same
# stand-in suites under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	ctest --test-dir $(BUILD) --output-on-failure
	$(MAKE) test-asan

test-asan:
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DSPOTCOST_SANITIZE=ON -DSPOTCOST_OCTAVE=OFF
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(BUILD)/asan --output-on-failure

# A real fit of a spot image in GNU Octave with the plug-in.
demo: build
	octave-cli --norc --no-history --quiet examples/fit_spots.m

clean:
	rm -rf $(BUILD)
