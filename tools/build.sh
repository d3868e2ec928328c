#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), everything or only
# the targets named after it. VELLUM_WERROR=ON makes warnings errors, as CI
# builds do.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
cmake --preset "$preset" -DVELLUM_WERROR="${VELLUM_WERROR:-OFF}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi
