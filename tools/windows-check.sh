#!/usr/bin/env bash
# Compiles the sources that have Windows-only code for 64-bit Windows with MinGW-w64: the
# Qt-free ones fully, the others as a syntax check against this machine's Qt headers (Qt for
# Windows is not packaged here). It proves that the Windows branches compile, not that they
# run: nothing is linked against Qt and nothing is run.
#   tools/windows-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx is missing: tools/deps.sh all installs it" >&2
  exit 1
fi
qt=$(qmake6 -query QT_INSTALL_HEADERS 2>/dev/null || true)
[ -d "$qt/QtCore" ] || qt=/usr/include/x86_64-linux-gnu/qt6
if [ ! -d "$qt/QtCore" ]; then
  echo "Qt headers not found (qt6-base-dev)" >&2
  exit 1
fi

flags=(-std=c++20 -Wall -Wextra -Werror -Isrc)
# Qt's own headers warn under MinGW (dllimport redeclarations): they are not ours.
# The definitions CMake gives every target of the product (src/CMakeLists.txt).
qtflags=(-std=c++20 -Isrc -isystem "$qt" -isystem "$qt/QtCore" -isystem "$qt/QtSql" -Wno-attributes '-DKESTO_VERSION_TEXT="0.0.0"')

failed=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Without Qt: compiled and linked into a small program that calls them.
cat > "$out/main.cpp" <<'CPP'
#include "base/os_thread.h"
#include "base/short_sleep.h"
int main() {
  kesto::WakeOnTime();
  kesto::ShortSleep(std::chrono::microseconds(100));
  return kesto::CurrentOsThreadId() == 0;
}
CPP
if "$cxx" "${flags[@]}" "$out/main.cpp" src/base/short_sleep.cpp src/base/os_thread.cpp -o "$out/check.exe" -lwinmm -static; then
  echo "windows: compiled and linked: src/base/short_sleep.cpp src/base/os_thread.cpp"
else
  echo "windows: FAILED: src/base/short_sleep.cpp src/base/os_thread.cpp" >&2
  failed=1
fi

# With Qt: every other source with a Windows branch, checked for syntax and types.
mapfile -t sources < <(grep -rlE '_WIN32|Q_OS_WIN' src --include='*.cpp' | grep -vE 'src/base/(short_sleep|os_thread)\.cpp' | sort)
for f in "${sources[@]}"; do
  if "$cxx" "${qtflags[@]}" -fsyntax-only "$f"; then
    echo "windows: checked: $f"
  else
    echo "windows: FAILED: $f" >&2
    failed=1
  fi
done
exit "$failed"
