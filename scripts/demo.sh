#!/usr/bin/env bash
# Sets everything up and runs Quarvel. (The local demo server arrives with quarvel-cli.)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
if [[ -n "${DISPLAY:-}" ]]; then
  exec build/src/app/ui/quarvel
fi
echo "demo: no display here. To see the window, run it under a virtual display:"
echo "  xvfb-run -a -s '-screen 0 1024x768x24' build/src/app/ui/quarvel"
