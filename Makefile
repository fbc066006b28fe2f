# Two entry points for a new user on a fresh machine:
#   make sim    installs what is missing, builds, and runs the default simulation
#   make check  installs what is missing, builds under the sanitizers, checks format, runs all tests
.PHONY: sim check format

SCENARIO ?= sim/scenarios/default.toml
SIM_ARGS ?=
JOBS ?= $(shell nproc)

sim:
	@tools/setup.sh
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target sampler-sim
	@build/release/sim/cli/sampler-sim --scenario $(SCENARIO) --out out/default $(SIM_ARGS)

check:
	@tools/setup.sh
	@cmake --preset check >/dev/null
	@cmake --build --preset check -j $(JOBS)
	@tools/check_format.sh
	@ctest --preset check

# Rewrites every C++ file in the project's layout.
format:
	@git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' | xargs clang-format -i
