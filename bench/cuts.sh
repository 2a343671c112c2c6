#!/usr/bin/env bash
# A download whose connection keeps dropping: the shared harness's corpus copied by
# quarvel-cli (reconnecting on, as by default) directly from its private Dovecot, then
# through bench/cutproxy.py, which resets the connection after every --cut-mb MB passed
# to the client, and (as a control for the proxy's own cost) through the same proxy
# with no cuts. Figures, not assertions; exits 1 when a download fails or the cut run's
# files differ from the undisturbed run's.
#
#   bench/cuts.sh [--count 2000] [--cut-mb 10] [--reps 1] [--big N]
#
# Per repetition: the wall times, the reconnects (the report's `reconnects`), the
# back-off waits (the "reconnecting in N s" lines summed), and
# (cut time - waits) / undisturbed time, against the direct run and against the
# uncut proxy run, and what each cut cost beyond its wait: (cut - waits - proxy) / cuts.
# The cut run's destination is compared file by file with the direct run's (the hidden
# index is left out: it names the port) and checked against the corpus manifest.
#
# A message larger than the cut interval spans connections: what came before each cut is
# kept and the rest asked from there. The standard corpus has four messages of 12 to
# 20 MB; --big 0 generates it without its big messages (same count).
#
# QUARVEL_CLI runs another quarvel-cli build. Everything runs on 127.0.0.1; the Dovecot
# and the proxies started here are stopped here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
harness=${BENCH_HARNESS:-$root/../shared/bench}
[[ -x "$harness/dovecot.sh" ]] || { echo "cuts: no benchmark harness at $harness (set BENCH_HARNESS)" >&2; exit 1; }
count=2000 cutmb=10 reps=1 big=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --count) count=$2; shift 2;;
    --cut-mb) cutmb=$2; shift 2;;
    --reps) reps=$2; shift 2;;
    --big) big=(--big "$2"); shift 2;;
    *) echo "cuts: unknown option $1" >&2; exit 2;;
  esac
done
cli=${QUARVEL_CLI:-$root/build/src/cli/quarvel-cli}
[[ -x "$cli" ]] || { echo "cuts: build quarvel-cli first (or set QUARVEL_CLI)" >&2; exit 1; }

work=$(mktemp -d -t quarvel-cuts.XXXXXX)
chmod 755 "$work"
proxies=()
cleanup() {
  for p in "${proxies[@]}"; do kill "$p" 2>/dev/null || true; done
  BENCH_WORK="$work/server" "$harness/dovecot.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/server"
if [[ ${#big[@]} -gt 0 ]]; then   # the harness generates the corpus only when it is missing
  python3 "$harness/corpus.py" --out "$work/server/corpus" --count "$count" "${big[@]}" >/dev/null
fi
BENCH_WORK="$work/server" BENCH_COUNT=$count "$harness/dovecot.sh" start >/dev/null
# shellcheck disable=SC1091
source "$work/server/bench.env"
manifest="$work/server/corpus/manifest.json"

# Starts a proxy in front of Dovecot; sets $proxy_port.
start_proxy() {
  local fd
  exec {fd}< <(exec python3 "$root/bench/cutproxy.py" --target-port "$IMAP_PORT" --cut-mb "$1" --log "$work/cuts.log")
  proxies+=($!)
  read -r proxy_port <&"$fd"
}
start_proxy 0; plain_port=$proxy_port
start_proxy "$cutmb"; cut_port=$proxy_port

# One download into a fresh destination; prints "seconds reconnects waits ended".
run() {
  local name=$1 port=$2 start end
  rm -rf "${work:?}/$name" "$work/$name.json"
  start=$(date +%s.%N)
  "$cli" download --server "$IMAP_HOST" --port "$port" --tls none --user "$IMAP_USER" \
    --password-file "$IMAP_PASSWORD_FILE" --all --no-settings \
    --report "$work/$name.json" --dest "$work/$name" >/dev/null 2>"$work/$name.err" || true
  end=$(date +%s.%N)
  python3 - "$start" "$end" "$work/$name.json" "$work/$name.err" <<'EOF'
import json, re, sys
start, end, report, err = sys.argv[1:]
try:
    r = json.load(open(report))
except (OSError, ValueError):
    r = {"ended": "no-report"}
# Without --quiet and off a terminal, each wait is announced on its own line.
waits = sum(int(s) for s in re.findall(r"reconnecting in (\d+) s", open(err, errors="replace").read()))
print(f"{float(end) - float(start):.2f} {r.get('reconnects', 0)} {waits} {r.get('ended', '?').replace(' ', '-')}")
EOF
}

# Same relative paths and bytes in both trees, the hidden index left out.
same_tree() {
  python3 - "$1" "$2" <<'EOF'
import filecmp, os, sys
def files(top):
    out = set()
    for d, _, names in os.walk(top):
        out |= {os.path.relpath(os.path.join(d, n), top) for n in names if n != ".quarvel-index"}
    return out
a, b = sys.argv[1:]
fa, fb = files(a), files(b)
differ = [p for p in sorted(fa & fb) if not filecmp.cmp(os.path.join(a, p), os.path.join(b, p), shallow=False)]
ok = fa == fb and not differ
print(f"{'yes' if ok else 'NO'} ({len(fa)} files; only direct {len(fa - fb)}, only cut {len(fb - fa)}, differ {len(differ)})")
sys.exit(0 if ok else 1)
EOF
}

size=$(python3 -c "import json,sys; m=json.load(open(sys.argv[1])); print(f\"{m['total_bytes_crlf']/1e6:.1f}\")" "$manifest")
echo "$count messages, $size MB as sent; cut after every $cutmb MB to the client; seconds of wall time"
printf '%-4s %-7s %-7s %-7s %-10s %-6s %-13s %-12s %-9s %s\n' rep direct proxy cut reconnects waits "ratio/direct" "ratio/proxy" "per cut" identical
status=0
for ((i = 1; i <= reps; i++)); do
  read -r t_direct _ _ e_direct < <(run direct "$IMAP_PORT")
  read -r t_proxy _ _ e_proxy < <(run proxy "$plain_port")
  read -r t_cut reconnects waits e_cut < <(run cut "$cut_port")
  if [[ $e_direct != complete || $e_proxy != complete ]]; then
    echo "cuts: an undisturbed download did not complete ($e_direct, $e_proxy):" >&2
    tail -n 5 "$work/direct.err" "$work/proxy.err" >&2
    exit 1
  fi
  if [[ $e_cut != complete ]]; then
    status=1
    same="NO: the cut run ended \"${e_cut//-/ }\" ($(tail -n 1 "$work/cut.err"))"
  else
    same=$(same_tree "$work/direct" "$work/cut") || status=1
    python3 "$harness/lib/verify.py" --manifest "$manifest" --dest "$work/cut" --layout eml >"$work/verify.txt" 2>&1 ||
      { status=1; same="$same; manifest check failed: $(tail -n 1 "$work/verify.txt")"; }
  fi
  read -r r_direct r_proxy per_cut < <(python3 -c "
import sys
c, w, d, p, n = map(float, sys.argv[1:])
print(f'{(c - w) / d:.2f} {(c - w) / p:.2f} {(c - w - p) / n if n else 0:.2f}')" "$t_cut" "$waits" "$t_direct" "$t_proxy" "$reconnects")
  [[ $e_cut == complete ]] || r_direct=- r_proxy=- per_cut=-
  printf '%-4s %-7s %-7s %-7s %-10s %-6s %-13s %-12s %-9s %s\n' "$i" "$t_direct" "$t_proxy" "$t_cut" "$reconnects" "$waits" \
    "$r_direct" "$r_proxy" "$per_cut" "$same"
done
echo "cuts made by the proxy: $(grep -c '^cut' "$work/cuts.log" 2>/dev/null || echo 0) in all"
exit $status
