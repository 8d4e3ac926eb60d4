#!/usr/bin/env bash
# Installs what is missing, builds the window program and kesto-cli, and starts the window
# on the shipped simulated bench of four SNX2 boxes in wire timing (real speeds), with a
# sample image that fits the bench's chips loaded at start when the program remembers no
# image of its own.
# Pass another bench file as the first argument.
#
# Without a display the window cannot open: the script says so at once, shows the command
# of the terminal front-end that runs the same demo, and builds that program instead.
# KESTO_BUILD_DIR names another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."

bench="${1:-benches/four-snx2-wire.ini}"
build_dir="${KESTO_BUILD_DIR:-build}"
if [ ! -f "$bench" ]; then
  echo "Bench file \"$bench\" not found." >&2
  exit 1
fi

# The sample image for the bench's chips: SNX1 only when no box carries an SNX2.
image=roms/sample-snx2-full.rom
if grep -qiE '^[[:space:]]*Chip[[:space:]]*=[[:space:]]*SNX1' "$bench" &&
   ! grep -qiE '^[[:space:]]*Chip[[:space:]]*=[[:space:]]*SNX2' "$bench"; then
  image=roms/sample-snx1.rom
fi

if [ "$(uname -s)" = Linux ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
   [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display (DISPLAY and WAYLAND_DISPLAY are not set): the window program cannot open here."
  echo "The same demo runs in this terminal with:"
  echo
  echo "    $build_dir/kesto-cli run $image --bench $bench"
  echo
  echo "Building kesto-cli for it..."
  KESTO_TARGETS=kesto-cli tools/setup.sh "$build_dir" >&2
  echo "Ready: $build_dir/kesto-cli run $image --bench $bench"
  exit 1
fi

KESTO_TARGETS="kesto-prog kesto-cli" tools/setup.sh "$build_dir"  # kesto-cli for the terminal demo (README)

# The program remembers the last image in its settings file; on a first start there is
# none, and the sample image is named there, so that the first screen loads it.
settings="$build_dir/kesto-prog.ini"
if ! grep -qiE '^[[:space:]]*File[[:space:]]*=[[:space:]]*[^[:space:]]' "$settings" 2>/dev/null; then
  if [ -f "$settings" ]; then
    sed -i -E '/^[[:space:]]*[Ff][Ii][Ll][Ee][[:space:]]*=[[:space:]]*$/d' "$settings"
    printf '\r\n' >>"$settings"
  fi
  printf '[Settings]\r\nFile=%s\r\n' "$PWD/$image" >>"$settings"
  echo "First start: the window loads the sample image $image; press START to program the boxes."
else
  echo "The window loads the image it remembers; 'Open File' chooses another (sample images: roms/)."
fi
exec "$build_dir/kesto-prog" --bench "$bench"
