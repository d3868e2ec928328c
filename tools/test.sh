#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through
# CTest. Pass "asan" (address and undefined-behaviour sanitizers) or "tsan"
# (thread sanitizer) to build and test under those instead.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
tools/setup.sh
tools/build.sh "$preset"
ctest --preset "$preset"
