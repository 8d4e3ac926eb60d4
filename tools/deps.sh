#!/usr/bin/env bash
# Installs the Debian packages that the build and every test stage need, all in one step:
#   tools/deps.sh            the whole list (what tools/test.sh runs first)
#   tools/deps.sh build      what the plain build and tests need
#   tools/deps.sh package    what the Debian package's build and checks need (tools/package.sh)
# Nothing is installed when everything is there already. As root apt-get runs directly;
# otherwise only through a sudo that does not ask for a password: a run that cannot install
# stops at once with the command to run by hand, instead of waiting at a prompt half-way.
set -euo pipefail

# libqt6sql6-sqlite and libqt6sql6-psql: Qt's drivers for the station and the line database;
# postgresql: the server that the line database's tests start for themselves.
build_packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools libgl-dev libgtest-dev libgmock-dev
  libqt6sql6-sqlite libqt6sql6-psql postgresql)
# The fuzzers: clang and its runtime libraries (libFuzzer, the sanitizers); libclang-rt-dev
# is the name that follows Debian's default clang from release to release.
fuzz_packages=(clang libclang-rt-dev)
# The Windows compile check (tools/windows-check.sh): MinGW-w64's C++ compiler with the
# POSIX thread model (std::thread, std::mutex).
windows_packages=(g++-mingw-w64-x86-64-posix)
# The Debian package: dpkg-shlibdeps and dpkg-buildflags, and the checks of the package.
package_packages=(dpkg-dev lintian desktop-file-utils man-db)

case "${1:-all}" in
  build) wanted=("${build_packages[@]}") ;;
  package) wanted=("${build_packages[@]}" "${package_packages[@]}") ;;
  all) wanted=("${build_packages[@]}" "${fuzz_packages[@]}" "${windows_packages[@]}") ;;
  *)
    echo "usage: tools/deps.sh [all|build|package]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "Installing: ${missing[*]}"
run=()
if [ "$(id -u)" -ne 0 ]; then
  if ! sudo -n true 2>/dev/null; then
    echo "These Debian packages are missing and sudo needs a password here. Install them, then run again:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  run=(sudo -n)
fi
"${run[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
