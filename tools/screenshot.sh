#!/usr/bin/env bash
# Remakes docs/bench-view.png: the window program and the bench view at the end of a run on
# a simulated bench of four SNX2 boxes in wire timing, one of which fails its verify (a stuck
# flash byte). Runs on a virtual display (xvfb-run); the run starts from the bench file's
# own PROGRAM press, so no input has to be sent.
#
#   tools/screenshot.sh [output.png]      (KESTO_BUILD_DIR: another build folder than build/;
#                                          KESTO_SCREEN: the screen's size, 1600x900 unless set)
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
cat >"$work/station-bench.ini" <<'BENCH'
[Bench]
Timing=wire
LibraryVersion=0x30118
[Device0]
Type=5
Description=KESTO-1A
LocationId=0x1011
Chip=SNX2
PressButtonAfterMs=1500
PressButtonForMs=150
[Device1]
Type=5
Description=KESTO-1A
LocationId=0x1012
Chip=SNX2
[Device2]
Type=5
Description=KESTO-1A
LocationId=0x1013
Chip=SNX2
StuckBytes=0x40:0x00
[Device3]
Type=5
Description=KESTO-1A
LocationId=0x1014
Chip=SNX2
BENCH
printf '[Window]\r\nTop=20\r\nLeft=20\r\n[Settings]\r\nAuto=1\r\nFile=%s\r\n' "$PWD/roms/sample-snx2-small.rom" \
  >"$work/kesto-prog.ini"

cat >"$work/shot.sh" <<SHOT
#!/usr/bin/env bash
set -eu
"$PWD/$build_dir/kesto-prog" --bench "$work/station-bench.ini" --settings "$work/kesto-prog.ini" \
  --log-dir "$work/logs" &
program=\$!
sleep 6   # start-up, the bench's press at 1.5 s, the run, the watch back on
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
