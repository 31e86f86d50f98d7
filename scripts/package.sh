#!/usr/bin/env bash
# Builds the Debian package into build-package/: the three programs
# (hardened, stripped), the systemd unit, the desktop entry and icon, the
# man pages, copyright and changelog, and the maintainer scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# Debian's hardening: stack protector, fortified functions, read-only
# relocations bound at start, position-independent executables.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The release build must be free of warnings (-Wall -Wextra come from CMakeLists.txt).
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) -Werror"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
rm -rf build-package
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-package --target vsp-manager vsp-dtusim vsp-relaysim packaging-docs
(cd build-package && cpack -G DEB)
ls build-package/*.deb
# Lintian (scripts/deps.sh installs it) must find nothing above information level.
command -v lintian >/dev/null || { echo "package.sh: lintian is missing; scripts/deps.sh installs it" >&2; exit 1; }
lintian --fail-on error,warning build-package/*.deb
