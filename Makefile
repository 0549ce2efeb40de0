# The two commands of the README: `make demo` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# `make fuzz`: the compiler (libFuzzer's clang) and the fresh fuzzing time of each target.
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 20
# Any sanitizer finding ends the process with a failure, so the test fails.
SANITIZER_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: demo test bench build program configure bootstrap clean sanitize fuzz windows test-windows

# A short evolution on the built-in toy corpus: needs no data and writes no
# files. Builds the program only, not the test programs.
demo: program
	$(BUILD)/src/cli/quorridge demo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 --output-junit junit.xml

bench: bootstrap
	./scripts/bootstrap.sh --bench
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORRIDGE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	./bench/run.sh $(BUILD)-bench

# Every unit and end-to-end test, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++) in a build folder of its own. The MPI tests
# run too: their ranks are the instrumented program linked with Debian's Open
# MPI, whose libraries keep some memory to the end, which the leak check of
# those tests leaves out (tests/mpi/openmpi-leaks.supp names only Open MPI's
# libraries). This build leaves out CUDA, so the real CUDA build runs in
# `make test` only.
sanitize: bootstrap
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORRIDGE_CUDA=OFF -DQUORRIDGE_MPI=ON -DQUORRIDGE_SANITIZE=ON $(CMAKE_FLAGS)
	$(SANITIZER_ENV) cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900 --output-junit junit.xml

# The fuzz targets of tests/fuzz built with clang's libFuzzer, each run over
# its seed corpus and then for FUZZ_SECONDS of fresh fuzzing.
fuzz:
	./scripts/bootstrap.sh --fuzz
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DQUORRIDGE_CUDA=OFF -DQUORRIDGE_MPI=OFF -DQUORRIDGE_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_targets
	./tests/fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The Windows program and its unit tests, cross-built with MinGW-w64 against
# libraries built from Debian's sources (scripts/windows-deps.sh, cached).
windows:
	./scripts/bootstrap.sh --windows
	prefix="$$(./scripts/windows-deps.sh)" && \
	cmake -S . -B $(BUILD)-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUORRIDGE_MINGW_PREFIX="$$prefix" \
	  -DCMAKE_CROSSCOMPILING_EMULATOR=$(CURDIR)/scripts/wine-run.sh \
	  -DQUORRIDGE_LINUX_BIN=$(CURDIR)/$(BUILD)/src/cli/quorridge \
	  $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache) \
	  -DQUORRIDGE_CUDA=OFF -DQUORRIDGE_MPI=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-windows -j $(JOBS)

# The unit tests and the Windows end-to-end set, run under wine; the checks
# that compare with the Linux program use $(BUILD)'s when it has been built.
# Wine now and then fails to start one of the several hundred programs (the
# test then ends with no output at all), so such a test runs once more and is
# named in the log; a test that failed with output fails the run at once.
# The run has a virtual display, which only the console tests use.
test-windows: windows
	cd $(BUILD)-windows && $(CURDIR)/scripts/virtual-display.sh sh -c \
	  'ctest --output-on-failure -j $(JOBS) --timeout 900 --output-junit junit.xml || \
	   $(CURDIR)/scripts/ctest-junit.py retry-silent junit.xml'


build: configure
	cmake --build $(BUILD) -j $(JOBS)

program: configure
	cmake --build $(BUILD) -j $(JOBS) --target quorridge

configure: bootstrap
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS); \
	fi

bootstrap:
	./scripts/bootstrap.sh

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-sanitize $(BUILD)-fuzz $(BUILD)-windows

# `make install`: the program into $(DESTDIR)$(PREFIX)/bin, so that the
# commands it prints ("quorridge chat --model ...") work when pasted.
PREFIX ?= /usr/local
.PHONY: install uninstall
install: program
	install -d $(DESTDIR)$(PREFIX)/bin
	install -m 755 $(BUILD)/src/cli/quorridge $(DESTDIR)$(PREFIX)/bin/quorridge

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/quorridge
