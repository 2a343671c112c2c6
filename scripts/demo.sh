#!/usr/bin/env bash
# Sets everything up and shows Quarvel at work without a mail account: a throwaway Dovecot
# on 127.0.0.1 serves a generated sample mailbox, quarvel-cli downloads all of it, and,
# where a display is available, the window opens filled in for the demo account.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh

work=$root/.demo
server=$work/server
dest=$work/Downloads
mkdir -p "$work"
bash scripts/demo-server.sh start "$server"
trap 'bash scripts/demo-server.sh stop "$server"' EXIT
# shellcheck disable=SC1091
source "$server/demo.env"

cli=build/src/cli/quarvel-cli
echo
echo "== quarvel-cli list"
"$cli" list --no-settings --server localhost --port "$DEMO_TLS_PORT" --tls implicit --user "$DEMO_USER" \
  --password-file "$DEMO_PASSWORD_FILE" --ca-file "$DEMO_CA_FILE"

echo
echo "== quarvel-cli download --all --style \"ID Datetime Subject.eml\""
run_dest=$dest/$(date +%Y%m%d-%H%M%S)
status=0
"$cli" download --all --no-settings --server localhost --port "$DEMO_TLS_PORT" --tls implicit \
  --user "$DEMO_USER" --password-file "$DEMO_PASSWORD_FILE" --ca-file "$DEMO_CA_FILE" \
  --style "ID Datetime Subject.eml" --dest "$run_dest" || status=$?

echo
echo "== What was written: $run_dest"
find "$run_dest" -name '*.eml' | awk -F/ '{print $(NF-1)}' | sort | uniq -c | \
  awk '{n=$1; $1=""; printf "  %-16s %4d files\n", substr($0,2), n}'
echo "  total size: $(du -sh "$run_dest" | cut -f1)"
echo "  for example:"
find "$run_dest" -name '*.eml' | sort | awk 'NR <= 3' | while read -r f; do echo "    ${f#"$run_dest"/}"; done
[[ $status -eq 0 ]] || { echo "demo: quarvel-cli exited with status $status" >&2; exit "$status"; }

# The same account through OAuth2: the local authorization server stands in for Google's or
# Microsoft's. "login" prints the sign-in address; a small script plays the browser (it
# follows the redirect back to quarvel-cli's loopback port). The token file goes to a
# config folder of the demo's own.
oauth_ini=$work/oauth-settings.ini
printf '[Settings]\r\nOAuthAuthorizeUrl=%s\r\nOAuthTokenUrl=%s\r\nOAuthScope=imap offline_access\r\nOAuthClientId=%s\r\n' \
  "$DEMO_OAUTH_AUTHORIZE_URL" "$DEMO_OAUTH_TOKEN_URL" "$DEMO_OAUTH_CLIENT_ID" > "$oauth_ini"
export XDG_CONFIG_HOME=$work/config
oauth_args=(--settings "$oauth_ini" --email demo@localhost --server localhost --port "$DEMO_TLS_PORT"
            --tls implicit --user "$DEMO_USER" --ca-file "$DEMO_CA_FILE")
echo
echo "== quarvel-cli login (OAuth2 through the local authorization server)"
login_err=$work/login.err
: > "$login_err"
env -u DISPLAY -u WAYLAND_DISPLAY "$cli" login "${oauth_args[@]}" 2> "$login_err" &
login_pid=$!
address=
for _ in $(seq 1 100); do
  address=$(grep -m1 '^http' "$login_err" || true)
  [[ -n "$address" ]] && break
  sleep 0.1
done
cat "$login_err"
[[ -n "$address" ]] || { kill "$login_pid" 2>/dev/null; echo "demo: no sign-in address" >&2; exit 1; }
echo "   (the demo's stand-in browser opens it)"
python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=30).read()' "$address"
wait "$login_pid"
echo
echo "== quarvel-cli list --auth oauth2 (no password, no browser)"
"$cli" list "${oauth_args[@]}" --auth oauth2
unset XDG_CONFIG_HOME

if [[ -n "${DISPLAY:-}" && "${CI:-}" != true ]]; then
  # The window keeps its settings beside the program; pre-fill them for the demo account
  # (plain IMAP on the loopback, so the window needs no extra CA). The password is stored
  # plain here and protected by the window on its first start.
  app_dir=$work/app
  mkdir -p "$app_dir"
  cp build/src/app/ui/quarvel "$app_dir/quarvel"
  cp -f license.txt "$app_dir/" 2>/dev/null || true
  # "Sign-in: Browser" signs the same account in through the local authorization server.
  printf '[Settings]\r\nEmail=demo@localhost\r\nManualSetup=ON\r\nServer=127.0.0.1\r\nServerPort=%s\r\nTLS=No TLS\r\nSSL=SSLv23\r\nUsername=demo\r\nPassword=%s\r\nDirectory=%s\r\nOAuthAuthorizeUrl=%s\r\nOAuthTokenUrl=%s\r\nOAuthScope=imap offline_access\r\nOAuthClientId=%s\r\n' \
    "$DEMO_PORT" "$(cat "$DEMO_PASSWORD_FILE")" "$dest" "$DEMO_OAUTH_AUTHORIZE_URL" "$DEMO_OAUTH_TOKEN_URL" \
    "$DEMO_OAUTH_CLIENT_ID" > "$app_dir/settings.ini"
  echo
  echo "== Opening the window for the demo account (close it to stop the demo server)"
  "$app_dir/quarvel" || true
else
  echo
  echo "No display here, so the window was not opened. To see it under a virtual display:"
  echo "  xvfb-run -a -s '-screen 0 1024x768x24' build/src/app/ui/quarvel"
fi
