# Front door: `make` builds build/earshot; `make test` installs what is missing, builds and
# runs every test; `make demo` runs the listener on a bundled recording.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps configure test demo run bench bench-soak install deb clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -G Ninja >/dev/null

deps:
	scripts/install-deps

test: deps
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j 4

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
