# Front door: `make` builds build/earshot; `make test` installs what is missing, builds and
# runs every test, then again under the sanitizers, then each fuzzer for a short while;
# `make demo` runs the listener on a bundled recording.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 25

.PHONY: all deps configure test sanitize fuzz fuzz-long demo run bench bench-soak install deb clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -G Ninja >/dev/null

deps:
	scripts/install-deps

test: deps
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j 4
	scripts/sanitize -j $(JOBS)
	scripts/fuzz -t $(FUZZ_SECONDS)

# The unit and end-to-end tests under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan) and under ThreadSanitizer (build-tsan).
sanitize: deps
	scripts/sanitize -j $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS, or for four hours with fuzz-long.
fuzz: deps
	scripts/fuzz -t $(FUZZ_SECONDS)

fuzz-long: deps
	scripts/fuzz -t 14400 -j 2

demo: deps all
	tools/demo

run: all
	tools/run-microphone

bench: deps all
	python3 bench/bench.py --binary $(BUILD)/earshot

bench-soak: deps all
	python3 bench/bench.py --binary $(BUILD)/earshot --soak 30

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: all
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
