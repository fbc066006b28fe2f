# Entry points for a new user on a fresh machine:
#   make sim    installs what is missing, builds, runs the standard day and writes its report
#   make check  installs what is missing, builds under the sanitizers, checks format, runs all tests
#   make target installs what is missing, cross-builds the firmware image, prints its footprint
#               (the heap figures from a simulated 7-day soak) and fails when a budget is exceeded
#   make fuzz   builds the fuzz harnesses and runs each for FUZZ_SECONDS (default 600)
#   make coverage  builds with gcov, runs the firmware's tests, reports and enforces coverage
#   make bench  builds optimised and runs the benchmarks (the standard day's speed, a
#               simulated week's peak memory, and the speed of runs on the emulated chip)
#   make console  installs what is missing, builds, and runs SCENARIO live in the operator
#               console: open the address it prints (CONSOLE_PORT picks the port); its reports
#               go to CONSOLE_OUT (out/NAME-console), apart from those of make sim
.PHONY: sim check format target fuzz coverage bench console

SCENARIO ?= sim/scenarios/standard_day.toml
SIM_OUT ?= out/$(basename $(notdir $(SCENARIO)))
SIM_ARGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

sim:
	@tools/setup.sh
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target sampler-sim
	@build/release/sim/cli/sampler-sim --scenario $(SCENARIO) --out $(SIM_OUT) $(SIM_ARGS); \
	  status=$$?; \
	  if [ -f $(SIM_OUT)/report.html ]; then echo "report: $(SIM_OUT)/report.html (open it in a browser)"; fi; \
	  exit $$status

CONSOLE_PORT ?= 8090
# A live run's reports go beside, not over, those of `make sim`.
CONSOLE_OUT ?= out/$(basename $(notdir $(SCENARIO)))-console

console:
	@tools/setup.sh
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target sampler-sim
	@build/release/sim/cli/sampler-sim --scenario $(SCENARIO) --out $(CONSOLE_OUT) --quiet \
	  --console --port $(CONSOLE_PORT) $(SIM_ARGS)

check:
	@tools/setup.sh
	@cmake --preset check >/dev/null
	@cmake --build --preset check -j $(JOBS)
	@tools/check_format.sh
	@ctest --preset check
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@ctest --preset fuzz || { fuzz/report_failures.sh build/fuzz; exit 1; }
	@tools/quality/coverage.sh

target:
	@tools/setup.sh
	@tools/target_build.sh
	@tools/target_report.sh --check

fuzz:
	@tools/setup.sh
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh $(FUZZ_ARGS)

coverage:
	@tools/setup.sh
	@tools/quality/coverage.sh

bench:
	@tools/setup.sh
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target sampler-bench sampler-speed-bench \
	  sampler-memory-bench sampler-chip-bench
	@tools/target_build.sh
	@build/release/bench/sampler-bench
	@build/release/bench/sampler-speed-bench
	@build/release/bench/sampler-memory-bench
	@build/release/bench/sampler-chip-bench

# Rewrites every C++ file in the project's layout.
format:
	@git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' | xargs clang-format -i
