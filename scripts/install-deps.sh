#!/usr/bin/env bash
# Installs, with apt-get, every Debian package needed to build, run and test
# qzrun. Packages already present are skipped, so a second run does nothing.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ make
  libsdl2-dev
  libegl-dev libgles-dev libgl-dev libegl-mesa0 libgl1-mesa-dri
  libfreetype-dev libfontconfig-dev libharfbuzz-dev libbrotli-dev libexpat1-dev
  fonts-ipafont-gothic fonts-ipafont-mincho
  libavcodec-dev libavformat-dev libswscale-dev libswresample-dev libavutil-dev
  libvorbis-dev libogg-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev zlib1g-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  xvfb xauth libpixman-1-dev liblua5.4-dev
  # X11 for the window features SDL2 has no call for (shapes, stacking,
  # the window class), and XTest for driving a real window under Xvfb in
  # the tests.
  libx11-dev libxext-dev libxtst-dev
  # Independent image writers and decoders for the codec fixtures
  # (tests/fixtures/images/make_fixtures.py).
  netpbm python3-pil
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != *"install ok installed"* ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
