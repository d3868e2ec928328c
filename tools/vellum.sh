#!/usr/bin/env bash
# Installs what is missing, builds, and runs vellum with the given arguments,
# from the directory this script was called in.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/setup.sh"
# Only the tool: a first run need not wait for the tests to build.
"$here/tools/build.sh" default vellum_tool >&2
exec "$here/build/default/vellum" "$@"
