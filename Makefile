# Thin wrappers around the install script, CMake and the suite runner.
JOBS ?= 2
BUILD := build
VERSION := $(shell sed -n 's/^project.spotcost_plugins VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
NATIVE := -DCMAKE_BUILD_TYPE=Release
CROSS := -DCMAKE_BUILD_TYPE=Release -DSPOTCOST_OCTAVE=OFF
WIN64 := $(BUILD)/win64
WIN32 := $(BUILD)/win32

# What make test runs, in this order: suite NAME is the target test-NAME below, and
# scripts/run-suites sums them up. Adding a suite is one word here and its target.
SUITES := native validate python asan fuzz win64 win32 i686 package dist

.PHONY: all deps build demo test validate package windows dist bench fuzz soak clean python-install \
	$(addprefix test-,$(SUITES))
# One step at a time; the builds themselves run JOBS compiler processes.
.NOTPARALLEL:

all: build

# Everything any target needs.
deps:
	scripts/install-deps test

# The native build: both plug-ins for the stand-in host and GNU Octave, and the tests.
build:
	scripts/install-deps build
	cmake -S . -B $(BUILD) $(NATIVE) -DSPOTCOST_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

# A real fit of a spot image and a localised movie in GNU Octave, and a TIFF movie localised
# in Python; installs only what that needs.
demo:
	scripts/install-deps demo
	cmake -S . -B $(BUILD) $(NATIVE) -DSPOTCOST_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)
	octave-cli --norc --no-history --quiet examples/fit_spots.m
	octave-cli --norc --no-history --quiet examples/localize_movie.m
	$(MAKE) --no-print-directory python-install
	$(VENV)/bin/python examples/localize_movie.py

# The Python package installed from this tree into a virtual environment made from Debian's
# python3 (with its system packages: numpy, pandas, ... come from Debian), without network.
VENV := $(BUILD)/venv
python-install:
	scripts/install-deps python
	test -x $(VENV)/bin/python || /usr/bin/python3 -m venv --system-site-packages $(VENV)
	JOBS=$(JOBS) $(VENV)/bin/pip install --no-build-isolation --no-index --no-deps --quiet .

# Every suite, then one line over all of them.
test:
	scripts/install-deps test
	@MAKE="$(MAKE)" TEST_LOGS=$(BUILD)/test-logs scripts/run-suites $(SUITES)

# The native suites: stand-in host, GNU Octave, X11.
test-native:
	cmake -S . -B $(BUILD) $(NATIVE) -DSPOTCOST_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure

# The stand-in suites under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DSPOTCOST_SANITIZE=ON -DSPOTCOST_OCTAVE=OFF
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(BUILD)/asan --output-on-failure

# The Python suite on the installed package; it compares with the Octave build in build/octave.
test-python: python-install
	cmake -S . -B $(BUILD) $(NATIVE) -DSPOTCOST_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS) --target spotlocalize_internal_octave spotfit_octave spotfind_internal_octave
	cd $(BUILD) && SPOTCOST_OCTAVE_DIR=$(CURDIR)/$(BUILD)/octave $(CURDIR)/$(VENV)/bin/python -m pytest -q \
		-p no:cacheprovider $(CURDIR)/tests/python

# spotfit's error bars against the spread of 1000 fits of Poisson frames (a few seconds).
validate: build
	octave-cli --norc --no-history --quiet tests/octave/spotfit_validate.m

test-validate:
	octave-cli --norc --no-history --quiet tests/octave/spotfit_validate.m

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

# Windows deliverables: $(WIN64)/*.mexw64 run under wine64; $(WIN32)/*.mexw32 checked
# statically (no 32-bit Windows process can run here).
test-win64:
	cmake -S . -B $(WIN64) $(CROSS) -DSPOTCOST_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
		"-DCMAKE_CROSSCOMPILING_EMULATOR=$(CURDIR)/scripts/wine-run;$(CURDIR)/$(WIN64)/wineprefix"
	cmake --build $(WIN64) -j $(JOBS)
	ctest --test-dir $(WIN64) --output-on-failure

test-win32:
	cmake -S . -B $(WIN32) $(CROSS) -DSPOTCOST_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
	cmake --build $(WIN32) -j $(JOBS)
	ctest --test-dir $(WIN32) --output-on-failure

# The Linux suites built for i686 and run under qemu-i386 user-mode emulation.
test-i686:
	cmake -S . -B $(BUILD)/i686 $(CROSS) -DSPOTCOST_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux.cmake
	cmake --build $(BUILD)/i686 -j $(JOBS)
	ctest --test-dir $(BUILD)/i686 --output-on-failure

# The Octave package: build/spotcost-VERSION.tar.gz, for Octave's "pkg install".
package:
	scripts/make-package $(VERSION) $(BUILD)

# Installed into a scratch prefix, the Octave suite run against it, uninstalled.
test-package: package
	tests/octave/package-test $(BUILD)/spotcost-$(VERSION).tar.gz

# The Windows MEX files alone.
windows:
	scripts/install-deps windows
	cmake -S . -B $(WIN64) $(CROSS) -DSPOTCOST_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN64) -j $(JOBS) --target spotcost spotfit spotfind_internal spotlocalize_internal pinframe
	cmake --build $(WIN64) -j $(JOBS) --target spotpost_internal
	cmake -S . -B $(WIN32) $(CROSS) -DSPOTCOST_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
	cmake --build $(WIN32) -j $(JOBS) --target spotcost spotfit spotfind_internal spotlocalize_internal pinframe
	cmake --build $(WIN32) -j $(JOBS) --target spotpost_internal

# The zip for Windows MATLAB users: build/spotcost-VERSION-windows.zip.
dist: windows
	scripts/make-dist $(VERSION) $(BUILD) $(WIN64) $(WIN32)

# The zip's listing, and the tables of the MEX files in it.
test-dist: dist
	tests/windows/check-dist $(BUILD)/spotcost-$(VERSION)-windows.zip $(VERSION)

# Ours against the plain reference, in one run; then the user's view in Octave.
bench:
	scripts/install-deps bench
	cmake -S . -B $(BUILD) $(NATIVE) -DSPOTCOST_TESTS=ON -DSPOTCOST_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/spotcost_bench --benchmark_min_time=0.3 --benchmark_repetitions=3 \
		--benchmark_report_aggregates_only=true
	$(BUILD)/bench/fit_regions_bench
	bench/fit_regions_table $(BUILD)
	octave-cli --norc --no-history --quiet bench/octave_bench.m
	octave-cli --norc --no-history --quiet bench/spotfit_bench.m
	octave-cli --norc --no-history --quiet bench/localize_bench.m
	octave-cli --norc --no-history --quiet bench/localize_memory.m
	octave-cli --norc --no-history --quiet bench/localize_neighbours.m
	$(MAKE) --no-print-directory python-install
	$(VENV)/bin/python bench/python_bench.py
	$(BUILD)/bench/post_bench --benchmark_min_time=0.5

clean:
	rm -rf $(BUILD)
