#!/bin/bash
# Installs the cross toolchain, Wine and the LLVM tools, once. Idempotent:
# does nothing when everything is already present.
set -euo pipefail

need=()
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686)
command -v wine >/dev/null && dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine wine32:i386)
command -v clang++ >/dev/null || need+=(clang)
command -v lld-link >/dev/null || need+=(lld)
command -v llvm-dlltool >/dev/null || need+=(llvm)
# cmake brings cpack (make package), whose ZIP writer is its own libarchive.
command -v cmake >/dev/null && command -v cpack >/dev/null || need+=(cmake)
command -v clang-format >/dev/null || need+=(clang-format)  # the house style's check
command -v ninja >/dev/null || need+=(ninja-build)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
# libFuzzer and the sanitizers for the native fuzz build of the report parser.
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-14-dev)
# The report page's browser test: Debian's chromium, driven from node.
command -v chromium >/dev/null || need+=(chromium)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# playwright-core as pinned in tests/browser/package-lock.json, into the
# git-ignored tests/browser/node_modules. It never fetches a browser.
browser_tests="$(dirname "$0")/../tests/browser"
pinned=$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' "$browser_tests/package.json")
installed=$(sed -n 's/^  "version": "\(.*\)".*/\1/p' \
              "$browser_tests/node_modules/playwright-core/package.json" 2>/dev/null || true)
if [ "$installed" != "$pinned" ]; then
  echo "installing: playwright-core $pinned (npm)"
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
