# Front door: `make`, `make test`, `make demo`, `make bench`, `make bench-links`, `make bench-fleet`, `make fuzz`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# The slow-link lab lives outside the repository; ROUNDS and SCENARIOS pick what bench-links runs.
SLOW_LINK  ?= ../shared/tools/slow-link
ROUNDS     ?= 3
SCENARIOS  ?= all
SETTINGS   ?= bench/links_recommended.ini

.PHONY: all bootstrap test unit-asan demo bench bench-links bench-fleet fuzz clean

all: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

bootstrap:
	@scripts/bootstrap

# Every test: the release build's unit and end-to-end tests, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
test: all
	cd $(BUILD) && ctest --output-on-failure -j 2
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVANE_SANITIZE=ON -DNORVANE_E2E=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target norvane_unit
	cd $(ASAN_BUILD) && ctest --output-on-failure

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
# FILES, RATE and RETRIES choose its size (bench/fleet_bench.py).
bench-fleet: all
	@scripts/bootstrap --bench-fleet
	/usr/bin/python3 bench/fleet_bench.py $(BUILD)

fuzz:
	@scripts/bootstrap --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
