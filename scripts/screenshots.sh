#!/bin/bash
# Draws the README's pictures of the window at 100 % and 200 % under a virtual display:
# the main window, the Advanced Options panel, the browser sign-in box and the closing box.
# Writes docs/screenshots/*.png (made smaller with optipng where it is installed).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target window_screenshots
for scale in 1 2; do
    QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 1920x1600x24 -nolisten tcp" \
        build/tests/app/window_screenshots docs/screenshots "$((scale * 100))"
done
if command -v optipng >/dev/null; then
    optipng -quiet -o5 -strip all docs/screenshots/*.png
fi
