#!/usr/bin/env bash
# Builds the Debian package (quarvel_<version>_<arch>.deb) in build/ from this tree and
# prints its path as the last line. Install it with: apt-get install ./build/quarvel_*.deb
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
rm -f build/quarvel_*.deb   # so exactly one package is left to find
cmake --build build --target package >/dev/null
debs=(build/quarvel_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { echo "package: no package was written" >&2; exit 1; }
echo "package: built ${debs[0]}" >&2
echo "${debs[0]}"
