#!/usr/bin/env bash
# Installs what is missing, builds, and runs vellum with the given arguments,
# from the directory this script was called in.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/setup.sh"
"$here/tools/build.sh" default >&2
exec "$here/build/default/vellum" "$@"
