#!/usr/bin/env bash
# Installs what is missing, builds, and starts the manager. Config.xml and the
# ports/ folder (ports/COM7 is the serial port COM7) live beside build/vsp-manager.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The manager and the simulators the README's examples use, not the tests,
# so that a first start is quick.
scripts/build.sh vsp-manager vsp-dtusim vsp-relaysim
exec build/vsp-manager "$@"
