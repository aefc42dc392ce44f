# The README's two commands: `make test` and `make demo`. Each installs what is missing,
# configures, builds and then tests or runs the demo.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@$(BUILD)/bin/mzhost --info

# Benchmarks against the plain transcriptions and outside references; writes docs/performance.md.
bench:
	@scripts/install-deps libopenblas-dev libfftw3-dev python3-numpy python3-scipy
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMZ_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@bench/run_all $(BUILD) docs/performance.md

clean:
	rm -rf $(BUILD)
