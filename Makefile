# make run: install what is missing, build, start the stand-in web application and the client against it.
# make test: install what is missing, build, check the layers' includes, run every test (GUI tests under Xvfb inside
# a session bus), then the sanitizer builds' tests and each fuzz target for a short time.
# make package: install what is missing, build, make the Debian package pellomar_<version>_<arch>.deb in the build
# folder (scripts/check-package installs and checks it).
PRESET ?= default
BUILD_DIR := build/$(PRESET)

.PHONY: all deps configure build run test bench package clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

run: build
	scripts/run-app $(BUILD_DIR)

test: build
	scripts/run-tests $(BUILD_DIR)

bench: build
	scripts/run-bench $(BUILD_DIR)

package: build
	cmake --build --preset $(PRESET) --target package

clean:
	rm -rf build
