#!/usr/bin/env bash
# The benchmark smoke run from a checkout that other users cannot enter: a
# copy of bench/ and of the built programs inside a fresh folder with mode
# 700 (as /root or a home folder made by adduser), removed afterwards. This
# is how `make test` runs the smoke, so that the harness keeps working
# wherever a checkout lives.
#
#   bench/smoke-private.sh [--build DIR]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
while (($#)); do
  case "$1" in
    --build) BUILD=$(cd "$2" && pwd); shift 2 ;;
    *) echo "smoke-private.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

PRIVATE=$(mktemp -d)
trap 'rm -rf "$PRIVATE"' EXIT
chmod 700 "$PRIVATE"
CHECKOUT="$PRIVATE/checkout"
mkdir -p "$CHECKOUT/build/bench"
cp -r "$ROOT/bench" "$CHECKOUT/"
cp "$BUILD/tarvik-viewer" "$CHECKOUT/build/"
cp "$BUILD/tarvik-viewer-check" "$CHECKOUT/build/" 2>/dev/null || true
if [[ -x "$BUILD/bench/tarvik-microbench" ]]; then
  cp "$BUILD/bench/tarvik-microbench" "$CHECKOUT/build/bench/"
fi
echo "smoke-private.sh: smoke run from $CHECKOUT ($(stat -c %a "$PRIVATE") on $PRIVATE)"
status=0
"$CHECKOUT/bench/run.sh" --smoke --build "$CHECKOUT/build" || status=$?
mkdir -p "$BUILD/bench"
cp "$CHECKOUT/build/bench/RESULTS-smoke.md" "$BUILD/bench/" 2>/dev/null || true
if ((status != 0)); then
  rm -rf "$BUILD/bench/run-private"
  cp -r "$CHECKOUT/build/bench/run" "$BUILD/bench/run-private" 2>/dev/null || true
  echo "smoke-private.sh: the smoke run failed (exit $status); its files are in $BUILD/bench/run-private" >&2
fi
exit "$status"
