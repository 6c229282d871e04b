# Every target installs what it needs first, so each one works on a fresh Debian 12 machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Sources per unit in unity builds (0: each target in one unit; CI builds its plain leg so).
UNITY_BATCH ?= 8
# What writes outside the user's folders runs through sudo for a user who is not root, as
# `make deps` does.
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
GENERATOR := -G Ninja
# The prefix the build installs to (read when installing, once build/ is configured).
INSTALL_PREFIX = $(shell sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt 2>/dev/null)
CTEST_ARGS ?=
FUZZ_SECONDS ?= 30

.PHONY: deps build test run install uninstall asan tsan fuzz bench screenshots clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DPELLIX_UNITY_BATCH_SIZE=$(UNITY_BATCH)
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: build
	@if [ -x build/bin/pellixctl ]; then \
	  exec build/bin/pellixctl serve; \
	else \
	  echo "The broker is not built yet. Built so far:"; ls build/bin; \
	fi

# Installs the programs, the udev rules that let the logged-in user open the adapters, and the
# client library and bus picker kit for client programs (headers, CMake package, pkg-config)
# under /usr/local (DESTDIR applies), and the udev rules also in /etc/udev/rules.d; udev is
# told only when the rules changed, and only about the adapters' subsystems. What it installed,
# the folders it made and the prefix are added to its own record, build/install_files.txt,
# build/install_folders.txt and build/install_places.txt (see scripts/install-record), for
# `make uninstall` alone: `cmake --install` rewrites build/install_manifest.txt whatever it
# installs. The record stays the user's, as the rest of build/ is. Which folders were there
# before is looked up on the way to each path the install writes, as an install into a scratch
# folder of the user's lists them.
INSTALLED_PATHS = { cat build/install_manifest.txt; echo; echo /etc/udev/rules.d/70-pellix-adapters.rules; }
install: build
	snapshot=$$(mktemp) && scratch=$$(mktemp -d) && trap 'rm -rf "$$snapshot" "$$scratch"' EXIT && \
	DESTDIR="$$scratch" cmake --install build > /dev/null && \
	$(INSTALLED_PATHS) | DESTDIR="$(DESTDIR)" scripts/install-record before "$$snapshot" && \
	$(SUDO) env DESTDIR="$(DESTDIR)" cmake --install build && \
	$(if $(SUDO),$(SUDO) chown "$$(id -u):$$(id -g)" build/install_manifest.txt &&) \
	$(SUDO) env DESTDIR="$(DESTDIR)" scripts/install-udev-rules && \
	$(INSTALLED_PATHS) | DESTDIR="$(DESTDIR)" scripts/install-record after "$$snapshot" build "$(INSTALL_PREFIX)"

# Takes away what `make install` installed with the same DESTDIR, as its record lists it: the
# files under the prefix, the udev rules in /etc/udev/rules.d (udev is told, as when
# installing) and the folders it made once empty; nothing else. It names what it takes away and
# the folders below the prefix that it keeps.
uninstall:
	$(SUDO) env DESTDIR="$(DESTDIR)" scripts/uninstall build "$(INSTALL_PREFIX)"

# The sanitizer builds keep line tables only (-g1): all that a report's stack trace needs, for
# about a third less compile time than full debug information.
asan: deps
	cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DPELLIX_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

tsan: deps
	cmake -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DPELLIX_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -L tsan $(CTEST_ARGS)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS from its seed corpus.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g -fsanitize=address,undefined -fno-sanitize=function" -DPELLIX_FUZZ=ON -DPELLIX_WERROR=OFF
	cmake --build build-fuzz -j $(JOBS) --target $$(cut -d'|' -f1 build-fuzz/fuzz-targets.txt)
	@while IFS='|' read -r name corpus; do \
	  [ -n "$$name" ] || continue; \
	  work=build-fuzz/corpus/$$name; mkdir -p $$work; \
	  echo "== fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  build-fuzz/bin/$$name -max_total_time=$(FUZZ_SECONDS) $$work $$corpus || exit 1; \
	done < build-fuzz/fuzz-targets.txt

bench: deps
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DPELLIX_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@while read -r name; do \
	  [ -n "$$name" ] || continue; \
	  echo "== $$name"; build-bench/bin/$$name || exit 1; \
	done < build-bench/benchmarks.txt

# Renders the bus picker's states, light and dark, and the tray application's menu, dialog,
# diagnostics window and scan sheet to build/screenshots/*.png (offscreen); then takes the tray
# icon on a light and a dark panel, the menu (plain, detailed, with a submenu, on a 1024x600
# screen) and a diagnostics window on that screen from a real X server with a system tray
# (desktop-*.png).
screenshots: deps
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
	cmake --build build -j $(JOBS) --target pellix-ui-screenshots pellix-app-screenshots PellixDesktopTests
	QT_QPA_PLATFORM=offscreen build/bin/pellix-ui-screenshots build/screenshots
	QT_QPA_PLATFORM=offscreen build/bin/pellix-app-screenshots build/screenshots
	PELLIX_DESKTOP_SCREENSHOTS=$(CURDIR)/build/screenshots build/bin/PellixDesktopTests --gtest_filter='-*CtrlQ*:*AddRemoteBus*'

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
