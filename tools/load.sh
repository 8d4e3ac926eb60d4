#!/usr/bin/env bash
# The load run: consecutive program+verify runs on a simulated bench of ten boxes in instant
# timing, with faults drawn at random before every run (seeded, so a run can be repeated).
# Checks that the yield counters equal the sum of the verdicts, that the day's log file holds
# one block per run, and that threads, open handles and heap do not grow; prints the figures.
#
# Usage: tools/load.sh [RUNS [SEED]]     (500 runs by default; CI runs 30 within the tests)
# Builds into build/ as tools/test.sh does; about one second per run.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-500}"
seed="${2:-20240507}"
tools/setup.sh build >/dev/null
export QT_QPA_PLATFORM=offscreen
KESTO_LOAD_RUNS="$runs" KESTO_LOAD_SEED="$seed" \
  build/tests/test_faults --gtest_filter='LoadRun.*' --gtest_brief=1
