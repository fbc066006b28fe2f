# Entry points for a new user on a fresh machine:
#   make sim    installs what is missing, builds, and runs the default simulation
#   make check  installs what is missing, builds under the sanitizers, checks format, runs all tests
#   make target installs what is missing, cross-builds the firmware image, prints its footprint
.PHONY: sim check format target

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

target:
	@tools/setup.sh
	@tools/target_build.sh
	@python3 tools/footprint.py build/target

# Rewrites every C++ file in the project's layout.
format:
	@git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' | xargs clang-format -i
