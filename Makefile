# make             builds everything into out/: the firmware image, main.o and the virtual board
# make run         runs the firmware on the virtual board with the demo scene
# make test        builds everything, runs all tests and the dependency check
# make check-deps  checks that the build and the tests use only Debian packages that
#                  scripts/install-deps.sh installs (or their dependencies)
# make bench       prints the virtual board's speed (ROWS="cycle busy": only those rows; RUNS=N)
# make sanitize    builds the virtual board and the tests with ASan and UBSan and runs them all
# make fuzz        runs each libFuzzer harness for FUZZ_SECONDS (default 60) seconds, two at a time
# Each target first installs what the machine is missing (scripts/install-deps.sh).
# Output: a line per step; a failed step prints its whole output. VERBOSE=1 shows everything.
# A new step: $(STAGE) NAME -- COMMAND... runs it this way and records what it reads for
# check-deps; a step that cannot run under ptrace sets VARNEL_DEPS_TRACE=no-ptrace, so that it is
# recorded through fanotify or, where only strace could record it, runs untraced (see
# scripts/deps-trace.sh).

.PHONY: all deps firmware host run test check-deps bench reliability sanitize fuzz clean

STAGE := scripts/stage.sh
# Debian's programs first: a python3 or cmake installed by hand elsewhere on PATH is not used.
export PATH := /usr/sbin:/usr/bin:/sbin:/bin:$(PATH)
MAKEFLAGS += --no-print-directory

all: firmware host

# A build tree is configured when it has none yet or the presets changed since; otherwise its build
# runs CMake again by itself when a CMakeLists.txt, the toolchain file or a globbed folder changed.
# A tree another generator made is removed first: CMake cannot switch one.
configure = { [ -f build/$(1)/build.ninja ] && [ build/$(1)/CMakeCache.txt -nt CMakePresets.json ] || \
  { grep -qs '^CMAKE_GENERATOR:INTERNAL=Ninja$$' build/$(1)/CMakeCache.txt || rm -rf build/$(1); cmake --preset $(1); }; }

# What `cmake --build --preset NAME` runs (CMakePresets.json: Ninja in the tree, two jobs), without
# starting cmake first to read the presets: some 55 ms of each step whose build has nothing to do.
build = cd build/$(1) && ninja -j2

deps:
	@scripts/install-deps.sh

firmware: deps
	@$(STAGE) firmware --show '^varnel\.elf: |over its memory budget' -- \
	  sh -c '$(call configure,firmware) && $(call build,firmware)'

host: deps firmware
	@$(STAGE) host -- sh -c '$(call configure,host) && $(call build,host)'

run: all
	out/varnel-sim --scene scenes/demo.json --trace --serial /dev/null out/varnel.elf

# The tests run whole each time: their record is replaced, not added to.
test: all
	@VARNEL_DEPS_RECORD=replace $(STAGE) test --show '^[0-9]+% tests passed|^Total Test time' --hide '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' -- \
	  ctest --preset host -j2
	@python3 -S scripts/check-deps.py check

check-deps: all
	@python3 -S scripts/check-deps.py check

# LeakSanitizer and libFuzzer cannot run under ptrace: the sanitized suite and the fuzzers are
# recorded only without it, and the build, which may be traced with strace, lists each test
# program's tests with leak checks off.
sanitize: all
	@ASAN_OPTIONS=detect_leaks=0 $(STAGE) sanitize -- sh -c '$(call configure,sanitize) && $(call build,sanitize)'
	@VARNEL_DEPS_RECORD=replace VARNEL_DEPS_TRACE=no-ptrace $(STAGE) sanitize-test --show '^[0-9]+% tests passed|^Total Test time' \
	  --hide '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' -- ctest --preset sanitize -j2

FUZZ_SECONDS ?= 60
fuzz: all
	@$(STAGE) fuzz-build -- sh -c '$(call configure,fuzz) && $(call build,fuzz)'
	@VARNEL_DEPS_TRACE=no-ptrace $(STAGE) fuzz --show '^fuzz ' -- scripts/fuzz.sh $(FUZZ_SECONDS)

bench: all
	build/host/bench/varnel_bench $(if $(RUNS),--runs $(RUNS)) $(ROWS)

reliability: all
	@scripts/reliability-table.sh

clean:
	rm -rf build out
