# make        builds everything into out/: the firmware image, main.o and the virtual board
# make run    runs the firmware on the virtual board with the demo scene
# make test   builds everything and runs all tests
# make bench  prints the virtual board's speed
# Each target first installs what the machine is missing (Debian packages).

.PHONY: all deps firmware host run test bench reliability clean

all: firmware host

deps:
	@scripts/install-deps.sh

firmware: deps
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware

host: deps firmware
	@cmake --preset host >/dev/null
	@cmake --build --preset host

run: all
	out/varnel-sim --scene scenes/demo.json --trace --serial /dev/null out/varnel.elf

test: all
	ctest --preset host -j2

bench: all
	build/host/bench/varnel_bench

reliability: all
	@scripts/reliability-table.sh

clean:
	rm -rf build out
