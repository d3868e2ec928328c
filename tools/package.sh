#!/usr/bin/env bash
# Lints the manual page, builds the Debian package, checks it with lintian
# (any error fails), installs it into a scratch root (dpkg -x) and runs the
# installed tool and its manual page.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
lint="$(mandoc -T lint -W warning doc/vellum.1 2>&1)" || true
if [ -n "$lint" ]; then
  echo "$lint" >&2
  echo "the manual page has warnings" >&2
  exit 1
fi
tools/build.sh default vellum_tool vellum_docs
rm -f build/default/vellum_*.deb
(cd build/default && cpack -G DEB >/dev/null)
deb="$(echo build/default/vellum_*.deb)"
# What Debian users' tools will say: an error fails, warnings are shown.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >&2; then
  echo "lintian reports errors for $deb" >&2
  exit 1
fi
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
# The package's version is the one the tool prints.
version="$(dpkg-deb -f "$deb" Version)"
"$root/usr/bin/vellum" -version | grep -qF " :: $version"
"$root/usr/bin/vellum" -version
MANPAGER=cat man -l "$root/usr/share/man/man1/vellum.1.gz" | grep -q 'vellum.*mtree manifest'
test -f "$root/usr/share/bash-completion/completions/vellum"
test -f "$root/usr/share/doc/vellum/copyright"
zcat "$root/usr/share/doc/vellum/changelog.gz" | head -1 | grep -qF "vellum ($version)"
echo "package: $(basename "$deb") installs and runs" >&2
