#!/usr/bin/env bash
# Renders the main window and the traffic monitor offscreen (with the
# system's fonts) into docs/, from the Qt Tests that fill them with a real
# exchange.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
QT_QPA_PLATFORM=offscreen VSP_SCREENSHOTS="$PWD/docs" build/tests/test_ui mainWindowShowsOnlyRealTimes \
  monitorShowsTheExchangeDecoded linkViewDrawsAKnownHistory >/dev/null
echo "docs/main-window.png docs/monitor.png docs/link-view.png"
