# Entry points. Each installs what is missing first, so a fresh Debian
# machine needs nothing but this checkout.
BUILD      ?= build
ASAN_BUILD ?= build/asan
JOBS       ?= $(shell nproc)

.PHONY: all deps build run test test-plain test-asan bench demo clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/make-key $(BUILD)/fontbridge.app/Contents/Resources/signing.key
	exec $(BUILD)/fontbridge.app/Contents/MacOS/fontbridge

test: deps
	@$(MAKE) --no-print-directory test-plain
	@$(MAKE) --no-print-directory test-asan

test-plain:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer build is made with clang, so the code keeps compiling with both.
test-asan:
	@CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFONTBRIDGE_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Not part of `make test`: installs a desktop-sized font corpus and the peers,
# then measures the service against them.
bench: deps
	@scripts/install-bench-deps
	bench/run

# Builds and starts the service and serves the demo page on another
# loopback port.
demo: build
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)
