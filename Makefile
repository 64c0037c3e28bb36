# The developer's commands. Everything real happens in CMake; this file only names the steps.
#   make            build everything into build/
#   make check      install what is missing, build, run every test
#   make bench      run the benchmarks and print their tables
#   make demo       install what is missing, build, run the system on sample data
#   make fuzz       run each decoder's fuzzer for a minute
#   make deb        build the Debian packages into build-deb/ and check them with lintian
#   make install PREFIX=/usr/local   (DESTDIR=/staging puts every file below /staging)
# SANITIZE=1 builds and tests in build-sanitize/ with AddressSanitizer and UBSan.

SANITIZE ?=
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD := build-sanitize
CMAKE_FLAGS := -DAXO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD := build
CMAKE_FLAGS :=
endif

.PHONY: all configure check deps bench demo fuzz install clean deb

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# A missing package is named in one line before anything is compiled (scripts/install-deps says
# which; CMake checks again for builds that do not go through this file).
configure:
	@scripts/install-deps --check build
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

deps:
	scripts/install-deps

check: deps
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: all
	scripts/bench $(BUILD)

demo:
	scripts/install-deps demo
	$(MAKE) all
	scripts/demo $(BUILD)

fuzz:
	scripts/fuzz

deb:
	scripts/deb

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build build-sanitize build-fuzz
