#!/usr/bin/env bash
# Remakes docs/bench-view.png: the window program and the bench view at the end of a run on
# a simulated bench of four SNX2 boxes in wire timing, one of which fails its verify (a stuck
# flash byte). Runs on a virtual display (xvfb-run); the run starts from the bench file's
# own PROGRAM press, so no input has to be sent.
#
#   tools/screenshot.sh [output.png]      (KESTO_BUILD_DIR: another build folder than build/;
#                                          KESTO_SCREEN: the screen's size, 1600x900 unless set;
#                                          KESTO_BOXES: the boxes, 4 unless set (1 to 10);
#                                          KESTO_FIRST_START=1: no window position saved;
#                                          KESTO_IMAGE: the ROM image, roms/sample-snx2-small.rom
#                                          unless set; KESTO_SHOT_AFTER: seconds from the start
#                                          to the picture, 6 unless set)
#
# Needs xvfb-run and xwd (Debian packages xvfb, x11-apps) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-docs/bench-view.png}"
build_dir="${KESTO_BUILD_DIR:-build}"
for tool in xvfb-run xwd python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (apt-get install xvfb x11-apps python3)." >&2
    exit 1
  fi
done

if [ -f "$build_dir/CMakeCache.txt" ]; then
  cmake --build "$build_dir" --target kesto-prog >&2
else
  KESTO_TARGETS=kesto-prog tools/setup.sh "$build_dir" >&2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Box 0's PROGRAM is pressed by the bench 1.5 s after the start; box 2 carries a flash byte
# that keeps its value, so its verify fails.
boxes="${KESTO_BOXES:-4}"
image="$(realpath "${KESTO_IMAGE:-roms/sample-snx2-small.rom}")"
{
  printf '[Bench]\nTiming=wire\nLibraryVersion=0x30118\n'
  for ((i = 0; i < boxes; i++)); do
    printf '[Device%d]\nType=5\nDescription=KESTO-1A\nLocationId=0x%X\nChip=SNX2\n' "$i" $((0x1011 + i))
    if [ "$i" -eq 0 ]; then printf 'PressButtonAfterMs=1500\nPressButtonForMs=150\n'; fi
    if [ "$i" -eq 2 ]; then printf 'StuckBytes=0x40:0x00\n'; fi
  done
} >"$work/station-bench.ini"
if [ "${KESTO_FIRST_START:-0}" = 1 ]; then
  printf '[Settings]\r\nAuto=1\r\nFile=%s\r\n' "$image" >"$work/kesto-prog.ini"
else
  printf '[Window]\r\nTop=20\r\nLeft=20\r\n[Settings]\r\nAuto=1\r\nFile=%s\r\n' "$image" \
    >"$work/kesto-prog.ini"
fi

cat >"$work/shot.sh" <<SHOT
#!/usr/bin/env bash
set -eu
"$PWD/$build_dir/kesto-prog" --bench "$work/station-bench.ini" --settings "$work/kesto-prog.ini" \
  --log-dir "$work/logs" &
program=\$!
sleep ${KESTO_SHOT_AFTER:-6}   # start-up, the bench's press at 1.5 s, the run, the watch back on
xwd -root -silent >"$work/screen.xwd"
kill \$program
wait \$program || true
SHOT
xvfb-run -a -s "-screen 0 ${KESTO_SCREEN:-1600x900}x24" bash "$work/shot.sh"

# The screen as PNG, cut to the windows on it (the empty root window is one colour).
python3 - "$work/screen.xwd" "$out" <<'PY'
import struct, sys, zlib

data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height = h[0], h[4], h[5]
byte_order, bpp, line = h[7], h[11], h[12]
ncolors = h[19]
if bpp not in (24, 32):
    sys.exit("xwd: %d bits per pixel, 24 or 32 expected" % bpp)
step = bpp // 8
pixels = data[header_size + ncolors * 12:]

def rgb(x, y):
    o = y * line + x * step
    p = pixels[o:o + step]
    v = int.from_bytes(p, "little" if byte_order == 0 else "big")
    return (v >> 16) & 255, (v >> 8) & 255, v & 255

bg = rgb(0, 0)
xs, ys = [], []
for y in range(0, height, 2):
    for x in range(0, width, 2):
        if rgb(x, y) != bg:
            xs.append(x)
            ys.append(y)
if not xs:
    sys.exit("the screen is empty: no window opened")
pad = 12
x0, x1 = max(0, min(xs) - pad), min(width, max(xs) + pad)
y0, y1 = max(0, min(ys) - pad), min(height, max(ys) + pad)

rows = bytearray()
for y in range(y0, y1):
    rows.append(0)
    for x in range(x0, x1):
        rows.extend(rgb(x, y))

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
print("Written: %s (%dx%d)" % (sys.argv[2], x1 - x0, y1 - y0))
PY
