#!/usr/bin/env bash
# A throwaway Dovecot on 127.0.0.1 serving the sample mailbox, for the demo.
#   demo-server.sh start DIR    sample mail, CA + localhost certificate, a local OAuth2
#                               authorization server, config, start; writes DIR/demo.env
#                               (ports, user, password file, CA file, OAuth2 addresses)
#   demo-server.sh stop DIR     stops what this script started (by PID only)
# Dovecot never serves mail as root: under root it runs as "nobody" in its rootless mode.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:-}; dir=${2:-}
[[ -n "$cmd" && -n "$dir" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
mkdir -p "$dir"; dir=$(cd "$dir" && pwd)
d="$dir/dovecot"

alive() { [[ -n "${1:-}" ]] && kill -0 "$1" 2>/dev/null; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

stop() {
  if [[ -s "$dir/oauth.pid" ]]; then
    local opid; opid=$(cat "$dir/oauth.pid")
    if alive "$opid" && tr '\0' ' ' < "/proc/$opid/cmdline" 2>/dev/null | grep -q -- "$dir/oauth.port"; then
      kill -TERM "$opid"
    fi
    rm -f "$dir/oauth.pid" "$dir/oauth.port"
  fi
  [[ -s "$d/pid" ]] || return 0
  local pid; pid=$(cat "$d/pid")
  if alive "$pid" && tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$d/dovecot.conf"; then
    kill -TERM "$pid"
    for _ in $(seq 1 50); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && kill -KILL "$pid"
  fi
  rm -f "$d/pid"
}

start() {
  stop
  rm -rf "$dir/mail" "$d"
  mkdir -p "$d"/{run,state,index,control} "$dir/tls"
  python3 "$here/sample-mail.py" --out "$dir/mail" >/dev/null
  local t="$dir/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 -subj "/CN=Quarvel demo CA" \
    -keyout "$t/ca.key" -out "$t/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" -keyout "$t/server.key" \
    -out "$t/server.csr" >/dev/null 2>&1
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" > "$t/server.ext"
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial -days 30 \
    -sha256 -extfile "$t/server.ext" -out "$t/server.pem" >/dev/null 2>&1
  chmod 600 "$t/ca.key" "$t/server.key"

  local runuser rungroup launcher=()
  if [[ $(id -u) -eq 0 ]]; then
    runuser=nobody; rungroup=$(id -gn nobody)
    launcher=(setpriv --reuid "$(id -u nobody)" --regid "$(id -g nobody)" --clear-groups --)
    chmod 711 "$dir"
    chown -R "$runuser:$rungroup" "$d" "$dir/mail"
    chown "$runuser:$rungroup" "$t/server.key" "$t/server.pem"
  else
    runuser=$(id -un); rungroup=$(id -gn)
  fi
  # The demo user also signs in with OAuth2 tokens from a local authorization server.
  rm -f "$dir/oauth.port"
  python3 "$here/demo-oauth.py" "$dir/oauth.port" demo quarvel-demo </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/oauth.pid"
  for _ in $(seq 1 50); do [[ -s "$dir/oauth.port" ]] && break; sleep 0.1; done
  [[ -s "$dir/oauth.port" ]] || { echo "demo-server: the authorization server did not start" >&2; stop; exit 1; }
  local oauth="http://127.0.0.1:$(cat "$dir/oauth.port")"
  printf '%s\n' "introspection_mode = post" "introspection_url = $oauth/introspect" \
    "username_attribute = username" "active_attribute = active" "active_value = true" > "$d/oauth2.conf"

  local uid gid port sport
  uid=$(id -u "$runuser"); gid=$(id -g "$runuser")
  port=$(free_port); sport=$(free_port)
  [[ -s "$dir/password" ]] || { python3 -c 'import secrets; print("demo-" + secrets.token_hex(6))' > "$dir/password"; chmod 600 "$dir/password"; }
  printf 'demo:{PLAIN}%s:%s:%s::%s::\n' "$(cat "$dir/password")" "$uid" "$gid" "$dir/mail" > "$d/passwd"
  chmod 600 "$d/passwd"; [[ $(id -u) -eq 0 ]] && chown "$runuser:$rungroup" "$d/passwd"
  # The test fixture's configuration, filled in for the demo.
  local oauth_passdb
  oauth_passdb=$(printf 'passdb {\n  driver = oauth2\n  args = %s/oauth2.conf\n}' "$d")
  DOVECOT_INSTANCE=quarvel-demo-$$ DOVECOT_BASE=$d DOVECOT_MAIL=$dir/mail DOVECOT_TLS=$t \
  DOVECOT_RUN_USER=$runuser DOVECOT_RUN_GROUP=$rungroup DOVECOT_UID=$uid DOVECOT_GID=$gid \
  DOVECOT_PORT=$port DOVECOT_TLS_PORT=$sport DOVECOT_AUTH_MECHANISMS="plain login xoauth2 oauthbearer" \
  DOVECOT_OAUTH_PASSDB=$oauth_passdb \
    python3 - "$here/../tests/support/dovecot.conf.in" > "$d/dovecot.conf" <<'PY'
import os, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
sys.stdout.write(re.sub(r"@([A-Z_]+)@", lambda m: os.environ["DOVECOT_" + m.group(1)], text))
PY
  setsid "${launcher[@]}" "$(command -v dovecot)" -F -c "$d/dovecot.conf" </dev/null >>"$d/stdout" 2>&1 &
  echo $! > "$d/pid"
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$sport),0.2).close()" 2>/dev/null; then
      cat > "$dir/demo.env" <<ENV
DEMO_HOST=127.0.0.1
DEMO_PORT=$port
DEMO_TLS_PORT=$sport
DEMO_USER=demo
DEMO_PASSWORD_FILE=$dir/password
DEMO_CA_FILE=$t/ca.pem
DEMO_OAUTH_AUTHORIZE_URL=$oauth/authorize
DEMO_OAUTH_TOKEN_URL=$oauth/token
DEMO_OAUTH_CLIENT_ID=quarvel-demo
ENV
      return 0
    fi
    alive "$(cat "$d/pid")" || break
    sleep 0.1
  done
  tail -20 "$d/dovecot.log" "$d/stdout" >&2 2>/dev/null || true
  stop
  echo "demo-server: Dovecot did not start" >&2
  exit 1
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
