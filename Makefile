# Thin wrapper around CMake/CTest and the scripts.
# ARCH: the target, this machine's by default, or arm64 or armhf: a cross build in build-ARCH with
# cmake/toolchain-ARCH.cmake (make agent, build, package or deb, rpm, image ARCH=arm64).
HOST_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(HOST_ARCH)
# The architectures that make test builds and tests, and that make image puts in its index.
ARCHS = amd64 arm64 armhf
CROSS_ARCHS = $(filter-out $(HOST_ARCH),$(ARCHS))
BUILD ?= $(if $(filter $(HOST_ARCH),$(ARCH)),build,build-$(ARCH))
TOOLCHAIN = $(if $(filter $(HOST_ARCH),$(ARCH)),,-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(ARCH).cmake)
# make image: every architecture, or the one named on the command line; each agent from its build
# directory (BUILD for ARCH's).
IMAGE_ARCHS = $(if $(filter command line,$(origin ARCH)),$(ARCH),$(ARCHS))
agent_dir = $(if $(filter $(ARCH),$(1)),$(BUILD),$(if $(filter $(HOST_ARCH),$(1)),build,build-$(1)))
SAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
# The tests of what runs on several threads: the server and what its requests share.
TSAN_TESTS = unit_core unit_docker unit_network unit_containers unit_server unit_api
TSAN_REGEX = ^(unit_core|unit_docker|unit_network|unit_containers|unit_server|unit_api)$$
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build agent build-sanitize build-tsan test test-matrix unit-sanitize engines run image bench fuzz package deb rpm clean

all: build

deps:
	./scripts/install-deps $(ARCH)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TOOLCHAIN) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The agent alone, without the test and benchmark programs.
agent: configure
	cmake --build $(BUILD) -j $(JOBS) --target tidewharf-docker-agent

build-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_E2E=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE_THREAD=ON -DTW_E2E=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)

engines: deps
	./scripts/engines start

# A cross build (the agent and the unit tests) for each other architecture.
cross-%:
	$(MAKE) build ARCH=$* BUILD=build-$*

# All tests in the normal build (the engine matrix among them; the packages under systemd last, on
# their own, see tests/CMakeLists.txt), then the unit tests again under
# ASan+UBSan, then those of the threaded parts under ThreadSanitizer (whose shadow memory needs a
# fixed address layout: setarch -R), then each cross build's: its unit tests and what differs by
# architecture end to end, under qemu-user.
test: build engines build-sanitize build-tsan $(CROSS_ARCHS:%=cross-%)
	cd $(BUILD) && ctest --output-on-failure -j 2 -LE '^systemd$$'
	cd $(BUILD) && ctest --output-on-failure -L '^systemd$$'
	cd $(SAN_BUILD) && ctest --output-on-failure -L unit -j 2
	cd $(TSAN_BUILD) && setarch $$(uname -m) -R ctest --output-on-failure -j 2 -R '$(TSAN_REGEX)'
	for a in $(CROSS_ARCHS); do (cd build-$$a && ctest --output-on-failure -j 2) || exit 1; done

# The engine matrix alone: the tests that run containers on a real engine, against Debian 13's
# Docker 26 and Podman 5, each in a container of its own (scripts/engine-matrix); make test runs
# them too, beside the rest.
test-matrix: build engines
	cd $(BUILD) && ctest --output-on-failure -L matrix

run: agent
	BUILD=$(BUILD) ./scripts/dev-env

# One OCI image index of IMAGE_ARCHS' images, written beside the first agent and loaded into
# Podman and Docker as tidewharf-docker-agent:<version>-<arch> (scripts/build-image).
image: $(IMAGE_ARCHS:%=agent-%)
	./scripts/build-image $(foreach a,$(IMAGE_ARCHS),$(call agent_dir,$(a))/tidewharf-docker-agent)

agent-%:
	$(MAKE) agent ARCH=$* BUILD=$(call agent_dir,$*)

bench: build engines
	./bench/run-all

fuzz: deps
	./fuzz/run

package deb: build
	cd $(BUILD) && cpack -G DEB

# The same files as an RPM for Fedora, RHEL and their kin (rpmbuild from Debian's rpm package).
rpm: build
	cd $(BUILD) && cpack -G RPM

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(CROSS_ARCHS:%=build-%)
