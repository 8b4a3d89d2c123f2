# Front door: `make`, `make test`, `make demo`, `make bench`, `make bench-links`, `make bench-fleet`,
# `make bench-deltas`, `make fuzz`, `make deb`, `make windows`; on a bare machine through
# ./make.sh, which installs make first.
BUILD      ?= build
WIN_BUILD  ?= $(BUILD)/windows
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# The slow-link lab lives outside the repository; ROUNDS and SCENARIOS pick what bench-links runs.
SLOW_LINK  ?= ../shared/tools/slow-link
ROUNDS     ?= 3
SCENARIOS  ?= all
SETTINGS   ?= bench/links_recommended.ini

.PHONY: all bootstrap test unit-asan demo bench bench-links bench-fleet bench-deltas fuzz deb check-deb check-fresh clean \
	windows windows-configure windows-smoke

all: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

bootstrap:
	@scripts/bootstrap

# Every test: the release build's unit and end-to-end tests, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
test: all
	rm -rf $(BUILD)/test-results $(ASAN_BUILD)/test-results
	cd $(BUILD) && ctest --output-on-failure -j 2
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVANE_SANITIZE=ON -DNORVANE_E2E=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target norvane_unit
	cd $(ASAN_BUILD) && ctest --output-on-failure
	@scripts/test-counts unit=$(BUILD)/test-results/unit.json \
		"end to end=$(BUILD)/test-results/e2e.xml" \
		"unit under sanitizers=$(ASAN_BUILD)/test-results/unit.json"

demo: all
	/usr/bin/python3 demo/run_demo.py $(BUILD)/norvane

bench: all
	@scripts/bootstrap --bench
	/usr/bin/python3 bench/run_bench.py $(BUILD)

# Needs root: the lab makes network namespaces. Takes about an hour with today's program.
bench-links: all
	@scripts/bootstrap --bench-links
	/usr/bin/python3 bench/links_bench.py $(BUILD) --slow-link $(SLOW_LINK) --rounds $(ROUNDS) \
	    --scenarios $(SCENARIOS) --settings $(SETTINGS)

# Hundreds of clients against nginx and squid on loopback; CLIENTS, SCENARIOS, ROUNDS, INTERVAL,
# FILES, RATE and RETRIES choose its size, PROXIES the site proxies it measures and HOSTS the
# hosts' settings (bench/fleet_bench.py).
bench-fleet: all
	@scripts/bootstrap --bench-fleet
	/usr/bin/python3 bench/fleet_bench.py $(BUILD)

# Chunked sets on a set of four databases and 500 small files, for the chunk sizes in
# CHUNK_SIZES (KiB): index bytes, chunks and bytes received for a day's change and a full install.
CHUNK_SIZES ?= 4,8,16,32,64
bench-deltas: all
	/usr/bin/python3 bench/deltas_bench.py $(BUILD) --sizes $(CHUNK_SIZES)

fuzz:
	@scripts/bootstrap --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz $(FUZZ_BUILD)

# build/deb/norvane_VERSION_ARCH.deb, built by debhelper from the working tree and checked by
# lintian.
deb:
	@scripts/bootstrap --deb
	JOBS=$(JOBS) scripts/make-deb $(BUILD)/deb

# Installs that package into a fresh Debian 12 root and checks it there, service run included.
check-deb: all deb
	@scripts/bootstrap --deb --check
	/usr/bin/python3 scripts/check-deb $(wildcard $(BUILD)/deb/norvane_*.deb) $(BUILD)

# The README's two Quick start commands in a fresh Debian 12 root that has only git and
# ca-certificates, on a clone of the committed tree. Slow: minutes, not seconds.
check-fresh:
	@scripts/bootstrap --check
	JOBS=$(JOBS) scripts/check-fresh $(BUILD)/check-fresh

# 64-bit Windows programs, cross-built with mingw-w64: $(WIN_BUILD)/norvane.exe,
# norvane-publish.exe and tests/norvane_unit.exe, each one self-contained (the build fails a
# program that needs a DLL Windows lacks). The libraries come from scripts/cross-build-libs,
# built once from Debian's sources and cached outside the clone; a new cache key (new versions,
# a changed script) gets a new CMake cache.
windows-configure:
	@scripts/bootstrap --windows
	@prefix=$$(JOBS=$(JOBS) scripts/cross-build-libs) && \
	if [ "$$(cat $(WIN_BUILD)/.cross-prefix 2>/dev/null)" != "$$prefix" ]; then \
	    rm -f $(WIN_BUILD)/CMakeCache.txt; fi && \
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
	    -DNORVANE_CROSS_PREFIX=$$prefix -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_E2E=OFF && \
	echo "$$prefix" >$(WIN_BUILD)/.cross-prefix

windows: windows-configure
	cmake --build $(WIN_BUILD) -j $(JOBS) --target norvane norvane-publish norvane_unit

# The cross-built libraries in a Windows program of their own, under Wine (tests/windows).
windows-smoke: windows-configure
	cmake --build $(WIN_BUILD) -j $(JOBS) --target toolchain_smoke
	NORVANE_CROSS_PREFIX=$$(cat $(WIN_BUILD)/.cross-prefix) \
	NORVANE_TOOLCHAIN_SMOKE=$(abspath $(WIN_BUILD))/tests/windows/toolchain_smoke.exe \
	    scripts/wine-session run $(WIN_BUILD)/wine \
	    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
