#!/usr/bin/env bash
# Builds the Debian package: a Release build (Debian's hardening flags, no tests) in
# build-package/, then cpack -G DEB, then the checks: desktop-file-validate on the desktop
# entry and lintian on the package (any error fails).
#   tools/package.sh [build-dir] [extra cmake options...]
# The .deb is left in the build folder; its path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh package
build_dir="${1:-build-package}"
shift || true

# Debian's compiler and linker flags, with every hardening feature (the package's binaries
# are checked for them).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "$@" >/dev/null
cmake --build "$build_dir" >&2
rm -f "$build_dir"/kesto_*.deb
(cd "$build_dir" && cpack -G DEB >&2)
deb="$(ls "$build_dir"/kesto_*.deb)"
# Qt's database drivers are plug-ins that no binary names: the SQLite one is a dependency
# (the station database), the PostgreSQL one recommended (the line database).
for field in "Depends:libqt6sql6-sqlite" "Recommends:libqt6sql6-psql"; do
  if ! dpkg-deb --field "$deb" "${field%%:*}" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "${field#*:}"; then
    echo "package.sh: the package's ${field%%:*} field does not name ${field#*:}" >&2
    exit 1
  fi
done
desktop-file-validate packaging/kesto-prog.desktop "$build_dir/packaging/kesto-prog-bench.desktop" >&2
# Errors fail the build of the package; warnings are shown.
lintian --fail-on error "$deb" >&2
echo "$deb"
