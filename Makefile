# Entry points. Each installs what is missing first, so a fresh Debian
# machine needs nothing but this checkout.
BUILD      ?= build
ASAN_BUILD ?= build/asan
FUZZ_BUILD ?= build/fuzz
TSAN_BUILD ?= build/tsan
JOBS       ?= $(shell nproc)
# How long `make fuzz` runs each fuzzer, in seconds.
FUZZ_SECONDS ?= 600

.PHONY: all deps build run test test-plain test-package test-asan test-fuzz test-tsan fuzz fuzz-build soak bench demo deb clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFONTBRIDGE_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Only what the service needs, and only its bundle, built quietly (the
# compiler's output is shown when it fails); then the service, in the
# foreground, with the port it answers on.
run:
	@scripts/install-deps service
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFONTBRIDGE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) --target fontbridge -j $(JOBS) >$(BUILD)/run-build.log 2>&1 \
	  || { cat $(BUILD)/run-build.log; exit 1; }
	@scripts/make-key $(BUILD)/fontbridge.app/Contents/Resources/signing.key
	@scripts/run-service $(BUILD)/fontbridge.app

test: deps
	@$(MAKE) --no-print-directory test-plain
	@$(MAKE) --no-print-directory test-package
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-fuzz
	@$(MAKE) --no-print-directory test-tsan

# The test builds treat a warning in our code as an error.
test-plain:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFONTBRIDGE_TESTS=ON -DFONTBRIDGE_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer build is made with clang, so the code keeps compiling with both.
test-asan:
	@CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFONTBRIDGE_SANITIZE=ON -DFONTBRIDGE_WERROR=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Every fuzzer over its kept regression inputs, then for a short while each.
test-fuzz: fuzz-build
	tests/fuzz/run $(FUZZ_BUILD) 15

# The same for FUZZ_SECONDS each; the corpus grows in $(FUZZ_BUILD)/fuzz-corpus.
fuzz: deps fuzz-build
	tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-build:
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
	  -DFONTBRIDGE_TESTS=OFF -DFONTBRIDGE_FUZZ=ON -DFONTBRIDGE_WERROR=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

# The concurrent listing and download tests against a service built with
# ThreadSanitizer.
test-tsan:
	@CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFONTBRIDGE_TSAN=ON -DFONTBRIDGE_WERROR=ON >/dev/null
	@cmake --build $(TSAN_BUILD) --target fontbridge_fixture -j $(JOBS)
	PYTHONDONTWRITEBYTECODE=1 FONTBRIDGE_BUILD=$(abspath $(TSAN_BUILD)) TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" \
	  tests/support/own-ports /usr/bin/python3 -m pytest -q -p no:cacheprovider -m tsan tests/soak

# The long load and fault runs (minutes each); their figures are kept in
# $(BUILD)/soak-figures.txt.
soak: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFONTBRIDGE_TESTS=ON >/dev/null
	@cmake --build $(BUILD) --target fontbridge_fixture -j $(JOBS)
	PYTHONDONTWRITEBYTECODE=1 FONTBRIDGE_BUILD=$(abspath $(BUILD)) FONTBRIDGE_SOAK=long \
	  tests/support/own-ports /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/soak

# Not part of `make test`: installs a desktop-sized font corpus and the peers,
# then measures the service against them, and then over synthetic libraries
# of 2,000, 10,000 and 50,000 faces made from the corpus (about 11 GB under
# build/bench, written once).
bench: deps
	@scripts/install-bench-deps
	bench/run
	bench/run --scale 2000 --scale 10000 --scale 50000

# The Debian package, built from this checkout by dpkg-buildpackage in
# $(BUILD)/deb, which also holds its build log.
deb:
	@scripts/install-deps package
	@scripts/make-deb $(BUILD)/deb

# Builds the package, runs lintian on it, installs it with apt into a
# throwaway Debian root made by mmdebstrap ($(BUILD)/package-root), runs the
# installed service there as ordinary users, then removes and purges it.
# The root, the chroot and the mounts need root: sudo when not.
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
test-package:
	@scripts/install-deps package
	@deb=$$(scripts/make-deb $(BUILD)/deb) && \
	  $(SUDO) env FONTBRIDGE_DEB="$$deb" FONTBRIDGE_PACKAGE_ROOT=$(abspath $(BUILD))/package-root PYTHONDONTWRITEBYTECODE=1 \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/package

# Builds and starts the service and serves the demo page on another
# loopback port.
demo: build
	scripts/demo $(BUILD)

# `make install` copies the bundle of a release build of its own into
# PREFIX (~/.local unless set), creates its key when there is none and adds
# the service definition that starts it at login; `make uninstall` removes
# what it wrote, the key only with PURGE=1. PREFIX, DESTDIR and PURGE reach
# the scripts through the environment, where make puts the variables given
# on its command line, so the install paths are never spliced into a command.
RELEASE_BUILD ?= $(BUILD)/release
.PHONY: install uninstall

install: deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DFONTBRIDGE_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS)
	@scripts/install $(RELEASE_BUILD)/fontbridge.app

uninstall:
	@scripts/uninstall

clean:
	rm -rf $(BUILD)
