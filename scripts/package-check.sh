#!/usr/bin/env bash
# Builds the Debian package and meets it as a user's machine would: the desktop validators,
# lintian, "apt-get install ./quarvel_*.deb", the installed programs at work (quarvel-cli
# against the demo server, the window starting, the About box finding the license), and
# "apt-get remove quarvel" leaving nothing behind. As root, on a machine it may install on.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
[[ $(id -u) -eq 0 ]] || { echo "package-check: run as root (it installs the package)" >&2; exit 1; }

deb=$root/$(bash scripts/package.sh | tail -n 1)

tools=(lintian desktop-file-utils appstream man-db xvfb xauth xdotool)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  echo "package-check: installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
chmod 711 "$work"   # the demo's Dovecot and the window run as nobody below it
server=$work/server
installed=
cleanup() {
  [[ -d "$server" ]] && bash scripts/demo-server.sh stop "$server"
  [[ -n "$installed" ]] && apt-get remove -y -qq quarvel >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package-check: FAILED: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }

step "contents of $(basename "$deb")"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb" | awk '{print $6}'
dpkg-deb --extract "$deb" "$work/root"
shopt -s nullglob
desktops=("$work"/root/usr/share/applications/*.desktop)
metainfos=("$work"/root/usr/share/metainfo/*.metainfo.xml)
[[ ${#desktops[@]} -eq 1 && ${#metainfos[@]} -eq 1 ]] || fail "want one desktop entry and one metainfo file"
id=$(basename "${desktops[0]}" .desktop)
[[ $(basename "${metainfos[0]}") == "$id.metainfo.xml" ]] || fail "metainfo is not named after $id"
grep -qx "Icon=$id" "${desktops[0]}" || fail "the desktop entry's icon is not $id"
grep -q "<id>$id</id>" "${metainfos[0]}" || fail "the metainfo's id is not $id"
for size in scalable 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 512x512; do
  ext=png; [[ $size == scalable ]] && ext=svg
  icon=$work/root/usr/share/icons/hicolor/$size/apps/$id.$ext
  [[ -s "$icon" ]] || fail "icon missing: ${icon#"$work/root"}"
  if [[ $ext == png ]]; then
    python3 - "$icon" "${size%x*}" <<'PY' || fail "icon ${icon#"$work/root"} is not a ${size} PNG"
import struct, sys
data = open(sys.argv[1], "rb").read(24)
w, h = struct.unpack(">II", data[16:24])
sys.exit(0 if data[:8] == b"\x89PNG\r\n\x1a\n" and w == h == int(sys.argv[2]) else 1)
PY
  fi
done

step "desktop-file-validate, appstreamcli validate --no-net"
desktop-file-validate "${desktops[0]}"
appstreamcli validate --no-net "${metainfos[0]}"

step "man pages"
page=$work/root/usr/share/man/man1/quarvel-cli.1.gz
[[ -s "$page" && -s $work/root/usr/share/man/man1/quarvel.1.gz ]] || fail "man pages missing"
manual=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
# Generated from --help: every option there must be on the page.
options=$("$work/root/usr/bin/quarvel-cli" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
for option in $options; do
  grep -qF -- "$option" <<<"$manual" || fail "man quarvel-cli lacks $option"
done
echo "man quarvel-cli: all $(wc -w <<<"$options") options of --help"

step "lintian"
# Warnings kept, with the reason; any other warning or error fails the check.
#   copyright-without-copyright-notice: the copyright file is license.txt as the maker
#     wrote it, "Copyright (c) ZELMARK" with no year, and no year is ours to invent.
kept=(copyright-without-copyright-notice)
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
echo "$lintian_out"
unexpected=$(grep -E '^[EW]: ' <<<"$lintian_out" | grep -vE "^W: [^ ]+: ($(IFS='|'; echo "${kept[*]}"))( |$)" || true)
[[ -z "$unexpected" ]] || fail "lintian: $unexpected"

step "apt-get install $(basename "$deb")"
if dpkg-query -W -f='${Status}' quarvel 2>/dev/null | grep -q 'install ok installed'; then
  apt-get remove -y -qq quarvel >/dev/null   # left by an earlier run
fi
installed=yes
apt-get install -y -qq "$deb" >/dev/null
[[ $(command -v quarvel-cli) == /usr/bin/quarvel-cli ]] || fail "quarvel-cli is not /usr/bin/quarvel-cli"
version=$(quarvel-cli --version)
echo "quarvel-cli --version: $version"
[[ $version == "Quarvel "* ]] || fail "quarvel-cli --version answered \"$version\""
man -w quarvel-cli >/dev/null || fail "man quarvel-cli finds no page"

step "the About box of /usr/bin/quarvel finds the license"
shown=$(build/tests/services/about_license_probe /usr/bin) || fail "the About box found no license.txt"
echo "License... shows $shown"
cmp "$shown" license.txt || fail "$shown is not license.txt"

step "quarvel-cli list against the demo server"
bash scripts/demo-server.sh start "$server" >/dev/null
# shellcheck disable=SC1091
source "$server/demo.env"
listing=$(/usr/bin/quarvel-cli list --no-settings --server localhost --port "$DEMO_TLS_PORT" --tls implicit \
  --user "$DEMO_USER" --password-file "$DEMO_PASSWORD_FILE" --ca-file "$DEMO_CA_FILE")
echo "$listing"
grep -q '^INBOX' <<<"$listing" || fail "quarvel-cli list shows no INBOX"
bash scripts/demo-server.sh stop "$server"

step "the window starts (a user's session on a virtual display)"
# As an ordinary user: root could write settings beside the program in /usr/bin.
home=$work/home
mkdir -p "$home/run"
chown -R nobody: "$home"
chmod 700 "$home/run"
export -f fail
xvfb-run -a -s '-ac -screen 0 1024x768x24' bash -c '
  setpriv --reuid "$(id -u nobody)" --regid "$(id -g nobody)" --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$1" \
    XDG_RUNTIME_DIR="$1/run" DISPLAY="$DISPLAY" /usr/bin/quarvel &
  pid=$!
  trap "kill $pid 2>/dev/null" EXIT
  # Waits for the window to be mapped (xdotool watches the display), at most a minute.
  timeout 60 xdotool search --sync --onlyvisible --name "Quarvel" >/dev/null ||
    fail "no Quarvel window appeared"
  kill -0 "$pid" || fail "quarvel ended early"
  echo "window: $(xdotool search --onlyvisible --name Quarvel getwindowname | head -n 1)"
' _ "$home"

step "apt-get remove quarvel"
apt-get remove -y -qq quarvel >/dev/null
installed=
if dpkg-query -W -f='${Status}' quarvel 2>/dev/null | grep -q 'install ok installed'; then
  fail "quarvel is still installed"
fi
left=()
while read -r path; do
  [[ -e "$path" || -L "$path" ]] && left+=("$path")
done < <(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')
[[ ${#left[@]} -eq 0 ]] || fail "left after removal: ${left[*]}"
[[ ! -e /usr/bin/settings.ini ]] || fail "/usr/bin/settings.ini written"
echo "removed: nothing of the package is left"
echo
echo "package-check: all passed for $(basename "$deb")"
