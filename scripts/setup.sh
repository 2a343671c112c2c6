#!/usr/bin/env bash
# Installs what Quarvel needs from Debian's packages (as root) and builds it.
#   scripts/setup.sh               release build in build/
#   scripts/setup.sh --sanitize    AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6svg6 libgl-dev
  libssl-dev openssl libgmime-3.0-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  dovecot-imapd python3 util-linux procps
  xvfb xauth imagemagick fonts-dejavu-core
  file librsvg2-bin gzip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=build
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == --sanitize ]]; then
  build=build-asan
  args=(-DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON)
fi
cmake -S . -B "$build" -G Ninja "${args[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "setup: built in $build/"
