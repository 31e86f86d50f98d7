#!/usr/bin/env bash
# Makes the Debian package from build/ (the build the tests run on, with
# Debian's hardening flags and warnings as errors): the three programs
# (stripped), the systemd unit, the desktop entry and icon, the man pages,
# copyright and changelog, and the maintainer scripts. Lintian must find
# nothing above information level.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh vsp-manager vsp-dtusim vsp-relaysim packaging-docs
rm -f build/vsp-manager_*.deb
(cd build && cpack -G DEB >/dev/null)
ls build/vsp-manager_*.deb
command -v lintian >/dev/null || { echo "package.sh: lintian is missing; scripts/deps.sh installs it" >&2; exit 1; }
started=$SECONDS
lintian --fail-on error,warning build/vsp-manager_*.deb
echo "package.sh: lintian took $((SECONDS - started)) s"
