#!/usr/bin/env bash
# The nightly case: a second run when nothing changed on the server. quarvel-cli with
# --new-only beside mbsync's own second run (FSync no), against the shared harness's
# private Dovecot, on loopback or through its delay proxy. Figures, not assertions.
#
#   bench/no-change.sh [--folders 500] [--count 2000] [--rtt-ms 20] [--reps 3]
#
# --folders 0 is the six-folder corpus; QUARVEL_CLI runs another quarvel-cli build.
# Each peer first copies the whole account into its own fresh destination (that run is
# timed too, as "first"), then runs again --reps times into the same destination.
# Everything runs on 127.0.0.1; the Dovecot and the proxy started here are stopped here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
harness=${BENCH_HARNESS:-$root/../shared/bench}
[[ -x "$harness/dovecot.sh" ]] || { echo "no-change: no benchmark harness at $harness (set BENCH_HARNESS)" >&2; exit 1; }
folders=500 count=2000 rtt=20 reps=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --folders) folders=$2; shift 2;;
    --count) count=$2; shift 2;;
    --rtt-ms) rtt=$2; shift 2;;
    --reps) reps=$2; shift 2;;
    *) echo "no-change: unknown option $1" >&2; exit 2;;
  esac
done
cli=${QUARVEL_CLI:-$root/build/src/cli/quarvel-cli}   # another build, to compare
[[ -x "$cli" ]] || { echo "no-change: build quarvel-cli first" >&2; exit 1; }

work=$(mktemp -d -t quarvel-nochange.XXXXXX)
chmod 755 "$work"
proxy=""
cleanup() {
  [[ -n "$proxy" ]] && kill "$proxy" 2>/dev/null || true
  BENCH_WORK="$work/server" "$harness/dovecot.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/server"
BENCH_WORK="$work/server" BENCH_COUNT=$count BENCH_FOLDERS=$folders "$harness/dovecot.sh" start >/dev/null
# shellcheck disable=SC1091
source "$work/server/bench.env"
port=$IMAP_PORT
if [[ "$rtt" != 0 ]]; then
  exec {fd}< <(exec python3 "$harness/lib/delayproxy.py" --target-host "$IMAP_HOST" --target-port "$IMAP_PORT" \
    --delay-ms "$(python3 -c "print($rtt / 2)")" --max-seconds 3600)
  proxy=$!
  read -r port <&"$fd"
fi

# Seconds of wall time of one command.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.2f}')"
}

ours() {
  timed "$cli" download --server "$IMAP_HOST" --port "$port" --tls none --user "$IMAP_USER" \
    --password-file "$IMAP_PASSWORD_FILE" --all --no-settings --quiet --new-only --dest "$work/ours"
}

cat > "$work/mbsyncrc" <<EOF
FSync no

IMAPAccount bench
Host $IMAP_HOST
Port $port
User $IMAP_USER
PassCmd "cat $IMAP_PASSWORD_FILE"
SSLType None

IMAPStore far
Account bench

MaildirStore near
Path $work/mbsync/
Inbox $work/mbsync/INBOX
SubFolders Verbatim

Channel all
Far :far:
Near :near:
Patterns *
Create Near
Sync Pull
SyncState *
Expunge None
EOF
mkdir -p "$work/mbsync"
mbsync_run() { timed mbsync -c "$work/mbsyncrc" -a -q; }

echo "$((folders + 6)) folders, $count messages, +${rtt} ms round trip; seconds of wall time"
printf '%-22s %-8s %s\n' peer first "second runs (nothing changed)"
for peer in ours mbsync_run; do
  [[ $peer == mbsync_run ]] && ! command -v mbsync >/dev/null && continue
  first=$($peer)
  again=()
  for ((i = 0; i < reps; i++)); do again+=("$($peer)"); done
  printf '%-22s %-8s %s\n' "$([[ $peer == ours ]] && echo 'quarvel-cli --new-only' || echo 'mbsync, FSync no')" \
    "$first" "${again[*]}"
done
