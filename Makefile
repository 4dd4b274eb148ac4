# Korvane: build, test and demo entry points. Each target installs what it
# needs on a fresh machine and runs its programs under the project's own Wine.
# Paths are quoted in every recipe: the checkout's folder may hold spaces.
BUILD     := build
export WINEPREFIX := $(CURDIR)/$(BUILD)/wineprefix
export WINEARCH   := win32
export WINEDEBUG  := -all

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
               -DCMAKE_TOOLCHAIN_FILE="$(CURDIR)/cmake/i686-w64-mingw32.cmake"

.PHONY: all deps configure build test demo demo-misuse bench package fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B "$(BUILD)" $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build "$(BUILD)"

# $(call with_wine,VARIABLE): runs the shell commands held in VARIABLE (a
# name, so that the commands may hold commas) in a subshell, between starting
# and stopping the project's wineserver; the recipe ends with their status.
with_wine = bash scripts/wine-server.sh start; ( $($(1)) ); rc=$$?; bash scripts/wine-server.sh stop; exit $$rc

TEST_RUN = cd "$(BUILD)" && ctest --output-on-failure -j2 --timeout 300

DEMO_RUN = cd "$(BUILD)/bin" && wine ./korvane-monitor.exe --html ../demo-report.html \
    --json ../demo-report.json ./korvane-demo.exe; rc=$$?; \
  echo "report page: $(BUILD)/demo-report.html" >&2; exit $$rc

# One deliberate misuse on the checked DLL, to see what it reports.
DEMO_MISUSE_RUN = cd "$(BUILD)/bin/checked" && wine ./korvane-monitor.exe ./korvane-demo-misuse.exe

# Every run, even after one fails; the status is the last failure's.
BENCH_RUN = rc=0; wine "$(BUILD)/bin/korvane-bench.exe" || rc=$$?; \
  echo; echo "== the same bench on the checked DLL ($(BUILD)/bin/checked), records on, with that DLL's goal"; \
  (cd "$(BUILD)/bin/checked" && wine ./korvane-bench.exe --checked) || rc=$$?; \
  echo; echo "== the checked DLL's allocation records, on and off"; \
  (cd "$(BUILD)/bin/checked" && wine ./korvane-leak-bench.exe) || rc=$$?; \
  echo; echo "== the checked DLL's watch of the C run-time heap, off and on"; \
  (cd "$(BUILD)/bin/checked" && wine ./korvane-heap-watch-bench.exe) || rc=$$?; \
  echo; echo "== the checked DLL's misuse reports, one a place"; \
  (cd "$(BUILD)/bin/checked" && wine ./korvane-misuse-bench.exe) || rc=$$?; \
  wine "$(BUILD)/bin/korvane-report-bench.exe" "$(BUILD)/bench-capture.txt" || rc=$$?; \
  node bench/page_bench.mjs "$(BUILD)" || rc=$$?; \
  exit $$rc

test: build
	@$(call with_wine,TEST_RUN)

demo: build
	@$(call with_wine,DEMO_RUN)

demo-misuse: build
	@$(call with_wine,DEMO_MISUSE_RUN)

bench: build
	cmake --build "$(BUILD)" --target korvane-bench-large-dwarf5
	@$(call with_wine,BENCH_RUN)

# The ZIP a Windows user downloads: $(BUILD)/Korvane-<version>-win32.zip.
package: build
	cd "$(BUILD)" && cpack -G ZIP --config CPackConfig.cmake

# The capture parser's fuzz target for longer than `make test` gives it,
# from the corpus that earlier runs kept (build/report-fuzz/corpus).
FUZZ_SECONDS ?= 600
fuzz: deps
	bash tools/report/fuzz/run_fuzzer.sh "$(BUILD)/report-fuzz" $(FUZZ_SECONDS)

clean:
	rm -rf "$(BUILD)"
