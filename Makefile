# Thin wrappers around the install script and CMake.
JOBS ?= 2
BUILD := build

.PHONY: all deps build test test-asan test-fuzz test-win64 test-win32 test-i686 validate demo bench fuzz soak clean
CROSS := -DCMAKE_BUILD_TYPE=Release -DSPOTCOST_OCTAVE=OFF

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
	$(MAKE) validate
	$(MAKE) test-asan test-fuzz test-win64 test-win32 test-i686

test-asan:
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DSPOTCOST_SANITIZE=ON -DSPOTCOST_OCTAVE=OFF
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(BUILD)/asan --output-on-failure

# The fuzzers (clang's libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in their
# own build: every checked-in corpus input once, then a short run of each.
FUZZ_CONFIGURE := cmake -S fuzz -B $(BUILD)/fuzz -DCMAKE_CXX_COMPILER=clang++-14
test-fuzz:
	$(FUZZ_CONFIGURE)
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	ctest --test-dir $(BUILD)/fuzz --output-on-failure

# Fuzzes each plug-in for FUZZ_TIME seconds (both at once) from fuzz/corpus/*; inputs
# that found new coverage, and any crash, are added to fuzz/corpus/* to be committed.
FUZZ_TIME ?= 600
fuzz: deps
	$(FUZZ_CONFIGURE)
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	fuzz/run $(BUILD)/fuzz $(FUZZ_TIME)

# A million evaluations and a thousand submissions in GNU Octave; resident memory must
# end within 1 MB of where it levelled off. Not part of `make test`.
soak: build
	octave-cli --norc --no-history --quiet \
		--eval "addpath('$(BUILD)/octave'); source('tests/soak/spotcost_soak.m')"

# spotfit's error bars against the spread of 1000 fits of Poisson frames (about 20 s).
validate: build
	octave-cli --norc --no-history --quiet tests/octave/spotfit_validate.m

# A real fit of a spot image in GNU Octave with the plug-in.
demo: build
	octave-cli --norc --no-history --quiet examples/fit_spots.m

# Windows deliverables: build/win64/*.mexw64 run under wine64; build/win32/*.mexw32
# checked statically (no 32-bit Windows process can run here).
test-win64:
	cmake -S . -B $(BUILD)/win64 $(CROSS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
		"-DCMAKE_CROSSCOMPILING_EMULATOR=$(CURDIR)/scripts/wine-run;$(CURDIR)/$(BUILD)/win64/wineprefix"
	cmake --build $(BUILD)/win64 -j $(JOBS)
	ctest --test-dir $(BUILD)/win64 --output-on-failure

test-win32:
	cmake -S . -B $(BUILD)/win32 $(CROSS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
	cmake --build $(BUILD)/win32 -j $(JOBS)
	ctest --test-dir $(BUILD)/win32 --output-on-failure

# The Linux suites built for i686 and run under qemu-i386 user-mode emulation.
test-i686:
	cmake -S . -B $(BUILD)/i686 $(CROSS) -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux.cmake
	cmake --build $(BUILD)/i686 -j $(JOBS)
	ctest --test-dir $(BUILD)/i686 --output-on-failure

# Ours against the plain reference, in one run; then the user's view in Octave.
bench: build
	cmake -S . -B $(BUILD) -DSPOTCOST_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target spotcost_bench
	$(BUILD)/bench/spotcost_bench --benchmark_min_time=0.3 --benchmark_repetitions=3 \
		--benchmark_report_aggregates_only=true
	octave-cli --norc --no-history --quiet bench/octave_bench.m
	octave-cli --norc --no-history --quiet bench/spotfit_bench.m

clean:
	rm -rf $(BUILD)
