# The README's two commands: `make test` and `make demo`. Each installs what is missing,
# configures, builds and then tests or runs the demo.
BUILD ?= build
JOBS ?= $(shell nproc)
# The build tool underneath runs make again; its "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-sanitize test-clang test-zlib test-aarch64 test-blas demo bench fuzz clean

all: build

deps:
	@scripts/install-deps

# Configure's own summary (the lines it prints as "-- FuzzyClustering: ...", and its warnings,
# which go to standard error) is shown; CMake's probing of the compiler is kept in the log.
configure: deps
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >$(BUILD)/configure.log || \
	  { cat $(BUILD)/configure.log; exit 1; }
	@grep '^-- FuzzyClustering' $(BUILD)/configure.log || true

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo: a synthetic run of four regions answering two conditions, clustered after
# averaging around the "faces" onsets and a PCA, then scored against the regions; its HTML
# report shows the maps, the centre time courses and the validity figures.
DEMO := $(BUILD)/demo
demo: build
	@mkdir -p $(DEMO)
	@$(BUILD)/bin/make_demo_data $(DEMO)
	@cd $(DEMO) && ../bin/mzhost --vtc bold.nii.gz --mask mask.nii.gz \
	  --events events.tsv --condition faces --pre 2 --post 8 --pca share:90 \
	  --clusters 4 --seed 1 --out maps.nii.gz --report report.html
	@echo "maps: $(DEMO)/maps.nii.gz (centre time courses: $(DEMO)/maps_centres.tsv, choices: $(DEMO)/maps.json)"
	@echo "report: $(DEMO)/report.html"
	@$(BUILD)/bin/score_demo $(DEMO)/maps.nii.gz $(DEMO)/regions.nii.gz

# The whole suite again under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
# in a build folder of its own. A test that loads the plug-in beside the statically linked core
# holds two copies of each global; that is the test's doing, so ODR reports are off.
SANITIZE_BUILD ?= build-sanitize
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMZ_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:detect_odr_violation=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The whole suite again built by clang, in a build folder of its own: the project builds with
# either compiler, and the results hold bit for bit whichever built them.
CLANG_BUILD ?= build-clang
test-clang: deps
	@scripts/install-deps clang
	@CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)
	@cd $(CLANG_BUILD) && ctest --output-on-failure -j $(JOBS)

# The host built without ISA-L, inflating and deflating with zlib alone: its gzip and NIfTI
# suites, and the demo's maps against the same stored digests as the ISA-L build's.
ZLIB_BUILD ?= build-zlib
test-zlib: deps
	@cmake -S . -B $(ZLIB_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMZ_ISAL=OFF -DMZ_PYTHON=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ZLIB_BUILD) -j $(JOBS) --target mzhost ClusteringPlugin make_demo_data \
	  test_gzip_input test_nifti_io test_nifti_batches
	@! ldd $(ZLIB_BUILD)/bin/mzhost | grep -i isal || { echo "mzhost links ISA-L"; exit 1; }
	@cd $(ZLIB_BUILD) && ctest --output-on-failure -j $(JOBS) -R '^(Gzip|Nifti|Demo\.Outputs)'

# The project cross-built for aarch64 with Debian's g++-aarch64-linux-gnu: its numerical, file,
# feature, clustering and session suites under qemu-user, and the demo run by the aarch64 mzhost
# and plug-in, whose outputs must be the bytes of the x86-64 build's: the stored digests, and
# two more runs by other paths made by both builds (scripts/cross-aarch64).
AARCH64_BUILD ?= build-aarch64
test-aarch64: build
	@scripts/cross-aarch64 $(AARCH64_BUILD) $(JOBS) $(abspath $(BUILD))/bin

# The cleaning and study tests with each BLAS and LAPACK build Debian offers first on the
# library path (its reference build, OpenBLAS, ATLAS): the results must not depend on which is
# installed. Study.BlasBuilds also compares a cleaned run, the regressors it set aside and its
# maps byte for byte across the three, and fails when one is missing.
MULTIARCH := $(shell $(CXX) -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
BLAS_BUILDS := reference=/usr/lib/$(MULTIARCH)/blas:/usr/lib/$(MULTIARCH)/lapack \
  openblas-pthread=/usr/lib/$(MULTIARCH)/openblas-pthread atlas=/usr/lib/$(MULTIARCH)/atlas
test-blas: build
	@scripts/install-deps libblas3 liblapack3 libopenblas0-pthread libatlas3-base
	@set -e; for b in $(BLAS_BUILDS); do echo "== LD_LIBRARY_PATH for $${b%%=*}"; \
	  (cd $(BUILD) && LD_LIBRARY_PATH=$${b#*=} MZ_BLAS_BUILDS_REQUIRED="reference openblas-pthread atlas" \
	    ctest --output-on-failure -j $(JOBS) -R '^(Cleaning|Confounds|Study)\.' -LE workflow); done

# Benchmarks against the strongest peers (NumPy, LAPACK, FFTW, SciPy, a nibabel + NumPy script),
# on a Release build of its own; writes docs/performance.md. Long, and not part of CI.
BENCH_BUILD ?= build-bench
bench: deps
	@scripts/install-deps libopenblas-dev libfftw3-dev libdeflate-dev python3-numpy python3-scipy \
	  python3-nibabel python3-threadpoolctl python3-sklearn
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DMZ_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@bench/run_all $(BENCH_BUILD) docs/performance.md

# Fuzzing of the file readers (design matrix, events and protocol texts, NIfTI) with clang's
# libFuzzer, in a build folder of its own; each target runs FUZZ_SECONDS. Not part of CI: what
# it finds becomes a test in tests/test_regressions.cpp.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/install-deps clang libclang-rt-14-dev
	@cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@tests/fuzz/run_all $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
