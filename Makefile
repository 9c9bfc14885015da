# Entry points: make run, make test (both install what is missing and build first).
BUILD    ?= build
TYPE     ?= RelWithDebInfo
JOBS     ?= $(shell nproc)
# Paths relative to the tree, so clones and work trees share ccache hits.
export CCACHE_BASEDIR ?= $(CURDIR)
# Debug info would put the working folder into every hash; clones and work trees share hits without it.
export CCACHE_NOHASHDIR ?= true

.PHONY: deps configure build programs test test-installed test-asan run bench fuzz package clean

# What the build and a run need; the targets below ask for the other parts themselves.
deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DOSTRANY_DEVELOPER_TREE=ON

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)
	@scripts/dev-certs

# The deliverables only: no tests, benchmarks or fuzz drivers.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target programs
	@scripts/dev-certs

# The test peers first: the build looks for the optional ones (gumbo) when it is configured.
# The run ends with the skipped checks and their reasons; with CI set, one that tests/allowed_skips does
# not list fails it.
test:
	@scripts/install-deps test
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && rm -f ctest-results.xml && \
	  { ctest --output-on-failure -j $(JOBS) --timeout 300 --output-junit ctest-results.xml; rc=$$?; \
	    if [ -f ctest-results.xml ]; then \
	      python3 $(CURDIR)/tests/tools/skips.py ctest-results.xml $(CURDIR)/tests/allowed_skips || rc=1; fi; \
	    exit $$rc; }
	@$(MAKE) --no-print-directory test-installed

# The folder tests once more, built as packages are: without the developer tree.
INSTALLED_BUILD ?= $(BUILD)-installed
test-installed:
	cmake -S . -B $(INSTALLED_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DOSTRANY_DEVELOPER_TREE=OFF \
	  -DOSTRANY_BENCH=OFF -DOSTRANY_FUZZ=OFF > /dev/null
	cmake --build $(INSTALLED_BUILD) -j $(JOBS) --target test_kernel_app_folders
	cd $(INSTALLED_BUILD) && ctest --output-on-failure --timeout 300 -R '^Folders\.'

# Every test once more under AddressSanitizer + UndefinedBehaviorSanitizer, in its own tree. A developer
# target: CI's time holds one full build only. Known third-party leaks: tests/sanitizers/lsan.supp.
ASAN_BUILD ?= build-asan
test-asan: deps
	@scripts/install-deps test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Asan -DOSTRANY_DEVELOPER_TREE=ON -DOSTRANY_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	@scripts/dev-certs
	cd $(ASAN_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	  OSTRANY_TIME_SCALE=4 ctest --output-on-failure -j $(JOBS) --timeout 600

# The in-tree installation, whatever the machine has installed: the proxy looks for the installed
# folders under ProgramFiles and ProgramData first, here pointed at a folder that holds none, so it
# takes the in-tree ones of this tree's developer build.
NO_INSTALLATION = $(CURDIR)/$(BUILD)/no-installation
run: programs
	@mkdir -p src.res/opt/ostrany/var/temp
	ProgramFiles=$(NO_INSTALLATION) ProgramData=$(NO_INSTALLATION) $(BUILD)/bin/ostranyd --console

# Every benchmark program in build/bench, then every bench/*/run_*.py script (peers side by side).
bench: build
	@scripts/install-deps bench
	@scripts/run-benches $(BUILD)

# The Debian package, built as packages are: without the developer tree, tests or benchmarks.
PACKAGE_BUILD ?= $(BUILD)-package
package:
	@scripts/install-deps package
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DOSTRANY_DEVELOPER_TREE=OFF \
	  -DOSTRANY_TESTS=OFF -DOSTRANY_BENCH=OFF -DOSTRANY_FUZZ=OFF > /dev/null
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target package
	cp $(PACKAGE_BUILD)/ostrany_*.deb .

# libFuzzer targets need clang and an instrumented tree: a separate build tree.
# Run one with a scratch corpus first (libFuzzer writes new inputs into the first folder):
#   mkdir -p /tmp/c && build-fuzz/fuzz/fuzz_<target> -max_total_time=60 /tmp/c tests/fuzz/corpus/<target>
fuzz:
	@scripts/install-deps fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOSTRANY_TESTS=OFF -DOSTRANY_FUZZ_ENGINE=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

clean:
	rm -rf $(BUILD) $(BUILD)-installed $(PACKAGE_BUILD) build-fuzz $(ASAN_BUILD)
