#!/usr/bin/env bash
# Installs what is missing, builds qzrun and plays the bundled demo game:
# in a window when a display is present, headless otherwise (the title
# screen, written to demo.png).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec build/bin/qzrun "$@"
else
  echo "demo: no display found, running headless for 300 frames"
  rm -f demo.png
  status=0
  build/bin/qzrun --headless --frames 300 --screenshot demo.png --dump-state demo-state.json "$@" || status=$?
  if [[ -f demo.png ]]; then
    echo "demo: screenshot of the last frame: $(pwd)/demo.png (state: $(pwd)/demo-state.json)"
  fi
  exit "$status"
fi
