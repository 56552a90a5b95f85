#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: asks apt only for what is missing, and runs `apt-get update`
# only when something is missing.
#   scripts/install-deps.sh            build and C++ tests
#   scripts/install-deps.sh --browser  also chromium and node for the browser tests
#   scripts/install-deps.sh --bench    also nginx, wrk and perf for the benchmarks
#   scripts/install-deps.sh --fuzz     also clang's libFuzzer runtime
#   scripts/install-deps.sh --deb      also debhelper for `make deb`
#   scripts/install-deps.sh --deb-test also lintian and systemd's offline tools
#                                      (sysusers, tmpfiles, analyze) for the
#                                      package test
set -euo pipefail

# libcurl only for tests/substitute_dms_test.cpp (an independent client of the
# substitute DMS); the program does not link it.
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libicu-dev
  prometheus-cpp-dev libsystemd-dev libgoogle-perftools-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev
  openssl curl python3 ccache
)
for arg in "$@"; do
  case "$arg" in
    --browser) packages+=(chromium) ;;
    --bench) packages+=(nginx-light wrk linux-perf) ;;
    --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    --deb) packages+=(debhelper dpkg-dev) ;;
    --deb-test) packages+=(lintian systemd) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done
# Node.js and npm come from Debian only where no node is installed at all.
if [[ " $* " == *" --browser "* ]] && ! command -v node >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages; run as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
