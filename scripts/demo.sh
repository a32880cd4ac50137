#!/usr/bin/env bash
# Installs what is missing, builds qzrun and plays the bundled demo game:
# in a window when a display is present, headless otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec build/bin/qzrun "$@"
else
  echo "demo: no display found, running headless for 300 frames (screenshot: demo.png)"
  exec build/bin/qzrun --headless --frames 300 --screenshot demo.png --dump-state demo-state.json "$@"
fi
