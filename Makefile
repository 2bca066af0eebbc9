# The two commands of the README (`make run`, `make test`) plus the sanitizer build and the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-sanitize

.PHONY: help deps configure build run test test-sanitize bench clean

# The first target, so a bare `make` says what there is instead of doing nothing.
help:
	@echo "targets:"
	@echo "  make run            build and run the scenario runner, kiv-scenarios"
	@echo "  make test           build and run the whole test suite"
	@echo "  make test-sanitize  build and run the test suite under ASan + UBSan (in $(SAN_BUILD)/)"
	@echo "  make bench          build and run every benchmark; fails when one fails"

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/src/scenarios/kiv-scenarios

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-sanitize: deps
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# Every benchmark runs even after one has failed; the target fails if any did, or if there were none.
bench: build
	@status=0; found=0; \
	for b in $(BUILD)/bench/kiv-bench-*; do \
	  [ -x "$$b" ] || continue; \
	  found=1; echo "== $$b"; \
	  "$$b" || { rc=$$?; echo "== $$b failed (exit status $$rc)"; status=1; }; \
	done; \
	[ $$found = 1 ] || { echo "no benchmarks in $(BUILD)/bench"; status=1; }; \
	exit $$status

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
