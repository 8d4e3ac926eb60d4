#!/usr/bin/env bash
# Installs, builds and starts the window program on the shipped simulated bench of four
# SNX2 boxes in wire timing (real speeds). Pass another bench file as the first argument.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh build
bench="${1:-benches/four-snx2-wire.ini}"
exec ./build/kesto-prog --bench "$bench"
