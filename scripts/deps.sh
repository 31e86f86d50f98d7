#!/usr/bin/env bash
# Installs the Debian packages the build, the manager and the tests need,
# when they are missing.
set -euo pipefail
packages=(cmake ninja-build ccache g++ pkg-config qt6-base-dev libgl-dev libpugixml-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-dev socat python3-serial python3-pymodbus python3-serial-asyncio mbpoll iproute2 tcpdump xvfb xauth dpkg-dev
          wine wine64 gcc-mingw-w64-x86-64 lintian init-system-helpers passwd util-linux
          libsqlite3-dev sqlite3 prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
