# make run       - install what is missing, build the program, start it
# make test      - the same set-up and the test packages, then every test
# make bench     - the benchmarks in bench/
# make fuzz      - every fuzz target for FUZZ_SECONDS each (clang 16, libFuzzer)
# make install   - the program for the current user under PREFIX
# make uninstall - takes away what the last make install put there
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
GENERATOR  ?= Ninja

PREFIX     ?= $(HOME)/.local

.PHONY: all deps deps-test ui build program asan fuzz run test test-unit test-asan test-ui bench install install-files uninstall clean

all: build

# What building and running the program need (scripts/packages.txt); the
# tests, benchmarks and fuzz targets add scripts/packages-test.txt.
deps:
	bash scripts/install-deps.sh scripts/packages.txt
	@if [ -f scripts/fetch-lwip.sh ]; then bash scripts/fetch-lwip.sh; fi

# The tests' packages, and the German locale that tests run under, made
# before any test runs.
deps-test: deps
	bash scripts/install-deps.sh scripts/packages-test.txt
	bash scripts/ensure-locale.sh

# The page; its packages are installed only when ui/node_modules does not match
# the lock file (scripts/build-ui.sh).
ui: deps
	@if [ -f ui/package.json ]; then bash scripts/build-ui.sh; fi

build: ui
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

asan: ui
	cmake -S . -B $(ASAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVANTIRO_SANITIZE=ON -DVANTIRO_SHELL=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)

# The libFuzzer targets, with every library instrumented; new inputs go to
# $(FUZZ_BUILD)/fuzz/, the committed seeds stay as they are.
fuzz: deps-test
	cmake -S . -B $(FUZZ_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DVANTIRO_FUZZ=ON -DVANTIRO_SHELL=OFF -DVANTIRO_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target vtr_fuzzers
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The program alone, without the tests and benchmarks (make run, make install).
program: ui
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target vantiro

run: program
	$(BUILD)/vantiro

# The include check, every test of the normal build, the unit and integration
# tests again under the sanitizers, then the front end's own tests.
test: deps-test build asan
	bash scripts/check-includes.sh
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -LE e2e
	@# The real window under Xvfb: fewer at once, since native dialogs are
	@# driven by typed keys.
	ctest --test-dir $(BUILD) --output-on-failure -j4 -L e2e
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) -L 'unit|integration'
	@if [ -f ui/package.json ]; then cd ui && npm test && npm run test:browser; fi

# The program for the current user under PREFIX: bin/vantiro (stripped; the
# build folder keeps its symbols) with the notices beside it, the desktop
# entry, the MIME type of .vantiro files and the icons of both; then the
# user's MIME, desktop and icon databases learn of them.
install: program
	$(MAKE) install-files BUILD="$(BUILD)" PREFIX="$(PREFIX)"

# The same without building first, for a build that exists.
install-files:
	bash scripts/install-files.sh install "$(BUILD)" "$(PREFIX)"

# Exactly what the last install from BUILD put under PREFIX, taken away again;
# the databases are refreshed.
uninstall:
	bash scripts/install-files.sh uninstall "$(BUILD)" "$(PREFIX)"

bench: deps-test build
	@if [ -f bench/run.sh ]; then bash bench/run.sh $(BUILD); fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
