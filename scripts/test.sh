#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# No sound card or display is assumed: tests use the headless backend, and
# the few that open a real SDL window use its offscreen driver.
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
