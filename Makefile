# Front door: `make` installs what the build needs and builds build/earshot; `make test`
# installs what is missing, builds, then (scripts/run-tests) fetches the smallest Whisper model
# into the hub's cache through earshot itself (nothing when it is there), runs every test,
# checks the Debian package, runs the tests again under the sanitizers, then each fuzzer for a
# short while, every stage even when one before it failed, and ends with a summary of what
# failed;
# `make demo` runs the listener on a bundled recording.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 25

.PHONY: all deps deps-build deps-demo configure test package-check sanitize fuzz fuzz-long \
	demo run bench bench-neural bench-soak install uninstall deb clean

all: deps-build configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -G Ninja >/dev/null

# What each purpose needs (scripts/install-deps says which packages): deps is everything.
deps:
	scripts/install-deps test

deps-build:
	scripts/install-deps build

deps-demo:
	scripts/install-deps demo

test: deps
	$(MAKE) all
	BUILD=$(BUILD) MAKE=$(MAKE) scripts/run-tests -j $(JOBS) -t $(FUZZ_SECONDS)

# The Debian package must pass lintian without an error or a warning.
package-check: deps deb
	lintian --fail-on error,warning --pedantic --display-info $(BUILD)/earshot_*.deb

# The unit and end-to-end tests under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan) and under ThreadSanitizer (build-tsan).
sanitize: deps
	scripts/sanitize -j $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS, or for four hours with fuzz-long.
fuzz: deps
	scripts/fuzz -t $(FUZZ_SECONDS)

fuzz-long: deps
	scripts/fuzz -t 14400 -j 2

# The demo hears with the default Whisper model, fetched into the hub's cache first (progress
# shown; nothing when it is there).
demo: deps-demo all
	$(BUILD)/earshot --download
	tools/demo

run: all
	tools/run-microphone

# The neural peers and the reference run in the bench's own venv (bench/setup-venv, from PyPI).
bench: deps all
	cmake --build $(BUILD) --target hearing_bench -j $(JOBS)
	bench/setup-venv $(BUILD)
	python3 bench/bench.py --binary $(BUILD)/earshot

bench-neural: deps all
	bench/setup-venv $(BUILD)
	python3 bench/bench.py --binary $(BUILD)/earshot --only neural

bench-soak: deps all
	python3 bench/bench.py --binary $(BUILD)/earshot --soak 30

# The program stripped, as the package has it. cmake lists what it installed in the manifest,
# which uninstall removes: those files, then the directories of earshot's own left empty.
MANIFEST = $(BUILD)/install_manifest_earshot.txt

install: all
	cmake --install $(BUILD) --prefix $(PREFIX) --component earshot --strip

uninstall:
	@test -f $(MANIFEST) || { echo "nothing to uninstall: $(MANIFEST), which make install" \
		"writes, is missing" >&2; exit 1; }
	xargs -d '\n' rm -fv -- < $(MANIFEST)
	xargs -d '\n' -n 1 dirname < $(MANIFEST) | sort -ru | grep '/earshot\(/\|$$\)' | \
		xargs -d '\n' -r rmdir --ignore-fail-on-non-empty --
	rm -f $(MANIFEST)

deb: all
	rm -f $(BUILD)/earshot_*.deb
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
