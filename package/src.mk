# Builds the package's MEX files with mkoctfile; Octave's pkg runs it in src/ and copies
# the *.mex files it leaves here into the installed package.
# spotcost.mex, spotfit.mex, spotfind_internal.mex (spotfind's detection) and
# spotlocalize_internal.mex (spotlocalize's pipeline) always;
# pinframe.mex when the X11 headers (libx11-dev) are present. spotfit's engine needs
# Eigen's and xsimd's headers (libeigen3-dev, libxsimd-dev) and threads.
MKOCTFILE ?= mkoctfile

# IEEE double arithmetic exactly as written (no fused multiply-adds), as every other build;
# only mexFunction is exported.
CXXFLAGS := $(shell $(MKOCTFILE) -p CXXFLAGS) -std=c++17 -ffp-contract=off \
	-fvisibility=hidden -fvisibility-inlines-hidden
export CXXFLAGS
CXX := $(shell $(MKOCTFILE) -p CXX)
# Every host symbol resolves against Octave's libraries at link time.
LINK := -Wl,--no-undefined -L$(shell $(MKOCTFILE) -p OCTLIBDIR) -loctinterp -loctave

HOST_OBJ := obj/host/args.o obj/host/octave/binding.o
SPOTCOST_OBJ := $(patsubst %.cpp,obj/%.o,$(wildcard spotcost/*.cpp)) $(HOST_OBJ)
# spotfit: its entry and engine, and spotcost's model and sweeps (not spotcost's entry).
SPOTFIT_OBJ := $(patsubst %.cpp,obj/%.o,$(wildcard fit/*.cpp) spotcost/sweeps.cpp \
	spotcost/reach.cpp spotcost/derivatives.cpp) $(HOST_OBJ)
SPOTFIND_OBJ := $(patsubst %.cpp,obj/%.o,localize/detect.cpp localize/spotfind_internal.cpp) \
	$(HOST_OBJ)
# spotlocalize_internal: its entry and pipeline over the detection and the engine.
SPOTLOCALIZE_OBJ := $(patsubst %.cpp,obj/%.o,localize/spotlocalize_internal.cpp \
	localize/pipeline.cpp localize/frame_localize.cpp localize/checks.cpp localize/detect.cpp \
	$(filter-out fit/spotfit.cpp,$(wildcard fit/*.cpp)) spotcost/sweeps.cpp \
	spotcost/reach.cpp spotcost/derivatives.cpp) $(HOST_OBJ)
EIGEN_CFLAGS := $(shell pkg-config --cflags eigen3 2>/dev/null || echo -I/usr/include/eigen3) -DEIGEN_MPL2_ONLY
PINFRAME_OBJ := $(patsubst %.cpp,obj/%.o,pinframe/pinframe.cpp $(wildcard pinframe/x11/*.cpp)) \
	$(HOST_OBJ)
HEADERS := $(wildcard host/*.h spotcost/*.h fit/*.h fit/*.inl localize/*.h pinframe/*.h)
# spotpost_internal.mex (spotrender, spotdrift, spotlink): its core, with Eigen's FFT.
POST_OBJ := $(patsubst %.cpp,obj/%.o,$(wildcard post/*.cpp)) $(HOST_OBJ)
HEADERS += $(wildcard post/*.h)

HAVE_X11 := $(shell printf '\043include <X11/Xlib.h>\n' | $(CXX) -E -x c++ - >/dev/null 2>&1 && echo yes)
ifeq ($(HAVE_X11),yes)
all: spotcost.mex spotfit.mex spotfind_internal.mex spotlocalize_internal.mex pinframe.mex
else
all: spotcost.mex spotfit.mex spotfind_internal.mex spotlocalize_internal.mex
	@echo "X11 headers not found (libx11-dev): pinframe is not built"
endif

all: spotpost_internal.mex

spotcost.mex: $(SPOTCOST_OBJ)
	$(MKOCTFILE) --mex -o $@ $^ $(LINK)

spotfit.mex: $(SPOTFIT_OBJ)
	$(MKOCTFILE) --mex -o $@ $^ -pthread $(LINK)

spotfind_internal.mex: $(SPOTFIND_OBJ)
	$(MKOCTFILE) --mex -o $@ $^ $(LINK)

spotlocalize_internal.mex: $(SPOTLOCALIZE_OBJ)
	$(MKOCTFILE) --mex -o $@ $^ -pthread $(LINK)

spotpost_internal.mex: $(POST_OBJ)
	$(MKOCTFILE) --mex -o $@ $^ $(LINK)

pinframe.mex: $(PINFRAME_OBJ)
	$(MKOCTFILE) --mex -o $@ $^ -lX11 $(LINK)

# The small-region loops: once more for AVX2 and AVX-512 on x86, chosen at run time (the
# same doubles on each); -O3 on every level, as the CMake build.
LEVEL_FLAGS :=
obj/fit/small_kernels_baseline.o: LEVEL_FLAGS := -O3
ifneq ($(filter x86_64% i386% i486% i586% i686%,$(shell $(CXX) -dumpmachine)),)
obj/fit/small_kernels_avx2.o: LEVEL_FLAGS := -O3 -mavx2
obj/fit/small_kernels_avx512.o: LEVEL_FLAGS := -O3 -mavx512f -Wno-maybe-uninitialized
obj/fit/small_kernels.o: LEVEL_FLAGS := -DSPOTCOST_X86_LEVELS=1
endif

# The engine finds spotcost's headers and Eigen's by include path, and runs threads.
obj/fit/%.o: fit/%.cpp $(HEADERS)
	@mkdir -p $(dir $@)
	CXXFLAGS="$(CXXFLAGS) -pthread $(LEVEL_FLAGS)" $(MKOCTFILE) --mex -c -Ispotcost -Ifit $(EIGEN_CFLAGS) -o $@ $<

# The pipeline sees the engine's header and runs threads.
obj/localize/%.o: localize/%.cpp $(HEADERS)
	@mkdir -p $(dir $@)
	CXXFLAGS="$(CXXFLAGS) -pthread" $(MKOCTFILE) --mex -c -Ifit -o $@ $<

obj/post/%.o: post/%.cpp $(HEADERS)
	@mkdir -p $(dir $@)
	$(MKOCTFILE) --mex -c $(EIGEN_CFLAGS) -o $@ $<

obj/%.o: %.cpp $(HEADERS)
	@mkdir -p $(dir $@)
	$(MKOCTFILE) --mex -c -o $@ $<

clean:
	rm -rf obj *.mex

.PHONY: all clean
