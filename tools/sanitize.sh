#!/usr/bin/env bash
# The test suite under the sanitizers (README, "Reliability"):
#   tools/sanitize.sh address   AddressSanitizer with UndefinedBehaviorSanitizer and
#                               LeakSanitizer, every test (the window's too, offscreen),
#                               built into build-asan/
#   tools/sanitize.sh thread    ThreadSanitizer, every test but the window's, built into
#                               build-tsan/ (Qt's widget code is not built for it)
# Further arguments go to ctest (e.g. -R FaultMatrix). Any finding fails the test that
# made it, and so the run: the exit status is ctest's.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

kind="${1:-}"
shift || true
case "$kind" in
  address)
    dir=build-asan
    options=(-DKESTO_SANITIZE=address)
    # A finding ends the test program with an error; leaks are looked for at its end.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
    ;;
  thread)
    dir=build-tsan
    options=(-DKESTO_SANITIZE=thread -DKESTO_WIDGETS=OFF)
    # A race or a lock-order problem ends the test program with an error at once.
    export TSAN_OPTIONS="suppressions=$root/tools/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0"
    ;;
  *)
    echo "usage: tools/sanitize.sh address|thread [ctest arguments...]" >&2
    exit 2
    ;;
esac

# Debug: the quickest to build; the tests wait on the bench's clock more than they compute.
tools/setup.sh "$dir" -DCMAKE_BUILD_TYPE=Debug "${options[@]}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$dir" --output-on-failure -j"${KESTO_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}" --timeout 900 "$@"
