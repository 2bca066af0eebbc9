# The two commands of the README (`make run`, `make test`) plus the sanitizer build and the benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
# The suites that run threads of their own, and the scenario runner (ctest labels).
TSAN_SUITES ?= runtime|quic|net|broker|ipc|term|scenarios
TSAN_TARGETS = tests_runtime tests_quic tests_net tests_broker tests_ipc tests_term kiv-scenarios
# GCC 12's ThreadSanitizer can trip over address-space randomisation; turn it off where the machine lets us
# (a container's seccomp profile may refuse the personality call, then the suites run as they are).
NO_ASLR := $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)
# CMake's Makefile generator runs make recursively; each sub-make would print "Entering/Leaving directory"
# around every step, burying the `== ...` stage lines. Exported to every make below cmake --build.
MAKEFLAGS += --no-print-directory
# No ctest --timeout: it only limits a case that has no TIMEOUT of its own, and every case has one, set where the
# CMake files add it (300 s; a suite's case 900 s in the instrumented trees; a fuzz replay 120 s).

.PHONY: help deps deps-run configure configure-run build run test test-sanitize test-tsan fuzz bench clean

# $(call configure_in,DIR,CACHE SETTINGS): one line saying so; CMake's own output only when it fails.
configure_in = echo "== configure $(1)/"; mkdir -p $(1) && cmake -S . -B $(1) $(2) >$(1)/configure.log 2>&1 \
  || { cat $(1)/configure.log; echo "== configure $(1)/ failed"; exit 1; }

# The first target, so a bare `make` says what there is instead of doing nothing.
help:
	@echo "targets:"
	@echo "  make run            build the scenario runner, kiv-scenarios, alone and run it"
	@echo "  make test           build the whole tree (suites, fuzz replays, benchmarks) and run the test suite"
	@echo "  make test-sanitize  build and run the test suite under ASan + UBSan (in $(SAN_BUILD)/)"
	@echo "  make test-tsan      build and run the threaded suites under ThreadSanitizer (in $(TSAN_BUILD)/)"
	@echo "  make fuzz           build the libFuzzer targets with clang-16 and run each FUZZ_SECONDS (60) (in $(FUZZ_BUILD)/)"
	@echo "  make bench          build and run every benchmark; fails when one fails"
	@echo "  make clean          remove the trees: $(BUILD)/ $(SAN_BUILD)/ $(TSAN_BUILD)/ $(FUZZ_BUILD)/"
	@echo "JOBS=N sets the parallelism of the build, of ctest and of the fuzzers (default: nproc)."
	@echo "BUILD=dir puts the tree of make run, test and bench in dir (default: build/);"
	@echo "  SAN_BUILD=, TSAN_BUILD= and FUZZ_BUILD= move the other trees."

# What the suites and benchmarks use too (GoogleTest, cargo and the crates of the interop peer)...
deps:
	@scripts/install-deps

# ...and only what the scenario runner needs, for `make run`.
deps-run:
	@scripts/install-deps --run

# KIV_TESTS=ON: a tree that should hold the suites fails to configure without GoogleTest instead of leaving them out.
configure: deps
	@$(call configure_in,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TESTS=ON)

# The tree keeps the suites it has (a KIV_TESTS of an earlier `make test`); a fresh one has them only where
# GoogleTest is installed (AUTO).
configure-run: deps-run
	@$(call configure_in,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)

build: configure
	@echo "== build $(BUILD)/ (whole tree)"
	@cmake --build $(BUILD) -j $(JOBS)

# Only the scenario runner and the libraries it links: a first run need not wait for every suite.
run: configure-run
	@echo "== build $(BUILD)/ (kiv-scenarios)"
	@cmake --build $(BUILD) -j $(JOBS) --target kiv-scenarios
	@echo "== run kiv-scenarios"
	@$(BUILD)/src/scenarios/kiv-scenarios

test: build
	@echo "== ctest $(BUILD)/"
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	@$(call configure_in,$(SAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BENCH=OFF -DKIV_TESTS=ON)
	@echo "== build $(SAN_BUILD)/ (suites)"
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@echo "== ctest $(SAN_BUILD)/"
	@cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# GCC's ThreadSanitizer; suppressions (each with its reason) in tests/tsan.supp.
test-tsan: deps
	@$(call configure_in,$(TSAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TSAN=ON -DKIV_BENCH=OFF -DKIV_TESTS=ON)
	@echo "== build $(TSAN_BUILD)/ ($(TSAN_TARGETS))"
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@echo "== ctest $(TSAN_BUILD)/ (labels $(TSAN_SUITES))"
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 $$TSAN_OPTIONS" \
	  $(NO_ASLR) ctest --output-on-failure -j $(JOBS) -L '^($(TSAN_SUITES))$$'

# The libraries instrumented for libFuzzer + ASan + UBSan (clang-16), then every target for FUZZ_SECONDS.
fuzz:
	@scripts/install-deps --fuzz
	@$(call configure_in,$(FUZZ_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
	@echo "== build $(FUZZ_BUILD)/ (fuzz-targets)"
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-targets
	@echo "== fuzz $(FUZZ_BUILD)/"
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) tests/fuzz/run $(FUZZ_BUILD)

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
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
