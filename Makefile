# Korvane: build, test and demo entry points. Each target installs what it
# needs on a fresh machine and runs its programs under the project's own Wine.
# Paths are quoted in every recipe: the checkout's folder may hold spaces.
BUILD     := build
export WINEPREFIX := $(CURDIR)/$(BUILD)/wineprefix
export WINEARCH   := win32
export WINEDEBUG  := -all

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
               -DCMAKE_TOOLCHAIN_FILE="$(CURDIR)/cmake/i686-w64-mingw32.cmake"

.PHONY: all deps configure build test demo demo-misuse bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B "$(BUILD)" $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build "$(BUILD)"

test: build
	@bash scripts/wine-server.sh start
	@cd "$(BUILD)" && ctest --output-on-failure -j2 --timeout 300; rc=$$?; \
	  bash ../scripts/wine-server.sh stop; exit $$rc

demo: build
	@bash scripts/wine-server.sh start
	@cd "$(BUILD)/bin" && wine ./korvane-monitor.exe --html ../demo-report.html \
	    --json ../demo-report.json ./korvane-demo.exe; rc=$$?; \
	  cd "$(CURDIR)"; echo "report page: $(BUILD)/demo-report.html" >&2; \
	  bash scripts/wine-server.sh stop; exit $$rc

# One deliberate misuse on the checked DLL, to see what it reports.
demo-misuse: build
	@bash scripts/wine-server.sh start
	@cd "$(BUILD)/bin/checked" && wine ./korvane-monitor.exe ./korvane-demo-misuse.exe; rc=$$?; \
	  cd "$(CURDIR)"; bash scripts/wine-server.sh stop; exit $$rc

bench: build
	cmake --build "$(BUILD)" --target korvane-bench-large-dwarf5
	@bash scripts/wine-server.sh start
	@wine "$(BUILD)/bin/korvane-bench.exe"; rc=$$?; \
	  echo; echo "== the same bench on the checked DLL ($(BUILD)/bin/checked); the targets it prints are the release DLL's"; \
	  (cd "$(BUILD)/bin/checked" && wine ./korvane-bench.exe) > "$(BUILD)/bench-checked.txt" || rc=$$?; \
	  cat "$(BUILD)/bench-checked.txt"; \
	  awk '/^\(a\) 24 bytes/ { a = 1; next } a && /Korvane operator/ { \
	    printf "\nChecked DLL goal: (a) a pair at most 20 ns: %s ns, %s\n", $$4, ($$4 <= 20 ? "met" : "MISSED"); exit }' \
	    "$(BUILD)/bench-checked.txt"; \
	  echo; echo "== the checked DLL's allocation records, on and off"; \
	  (cd "$(BUILD)/bin/checked" && wine ./korvane-leak-bench.exe) || rc=$$?; \
	  wine "$(BUILD)/bin/korvane-report-bench.exe" "$(BUILD)/bench-capture.txt" || rc=$$?; \
	  node bench/page_bench.mjs "$(BUILD)" || rc=$$?; \
	  bash scripts/wine-server.sh stop; exit $$rc

clean:
	rm -rf "$(BUILD)"
