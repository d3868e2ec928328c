#!/usr/bin/env bash
# Lints the manual page, builds the Debian package, installs it into a
# scratch root (dpkg -x) and runs the installed tool and its manual page.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
lint="$(mandoc -T lint -W warning doc/vellum.1 2>&1)" || true
if [ -n "$lint" ]; then
  echo "$lint" >&2
  echo "the manual page has warnings" >&2
  exit 1
fi
tools/build.sh default vellum_tool
rm -f build/default/vellum_*.deb
(cd build/default && cpack -G DEB >/dev/null)
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x build/default/vellum_*.deb "$root"
"$root/usr/bin/vellum" -version
MANPAGER=cat man -l "$root/usr/share/man/man1/vellum.1" | grep -q 'vellum.*mtree manifest'
test -f "$root/usr/share/bash-completion/completions/vellum"
echo "package: $(basename build/default/vellum_*.deb) installs and runs" >&2
