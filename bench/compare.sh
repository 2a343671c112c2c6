#!/usr/bin/env bash
# Puts quarvel-cli through the shared download benchmark beside the one-FETCH-at-a-time
# baseline, the wire limit and mbsync (with and without fsync), in one run, and prints
# the table.
#
#   bench/compare.sh [--reps 3] [--tls none|implicit] [--count 2000] [--peers LIST]
#                    [--rtt-ms 0,20] [--delay-method proxy] [--huge-mb 200] [--one-at-a-time]
#                    [--folders 500]
#
# --rtt-ms runs each round-trip delay in turn (0: plain loopback); --huge-mb adds one
# message of that size to the corpus; --one-at-a-time measures quarvel-cli's one-FETCH mode;
# --folders N spreads the corpus over N more mailboxes (the many-folder account).
#
# The second run when nothing changed (--new-only, beside mbsync's own second run, on the
# many-folder account too) is bench/no-change.sh; a download whose connection is cut
# every N MB (reconnects, their cost, identical files) is bench/cuts.sh.
#
# The harness (corpus generator, private Dovecot, checker) lives in the shared bench
# folder beside the checkout (../shared/bench), or wherever BENCH_HARNESS points.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
harness=${BENCH_HARNESS:-$root/../shared/bench}
[[ -x "$harness/run-peers.sh" ]] || { echo "compare: no benchmark harness at $harness (set BENCH_HARNESS)" >&2; exit 1; }
reps=3 tls=none count=2000 peers=cp-r,wire-limit,baseline,mbsync,mbsync-nofsync,ours
rtt=0 method=proxy huge=() mode=() folders=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --reps) reps=$2; shift 2;;
    --tls) tls=$2; shift 2;;
    --count) count=$2; shift 2;;
    --peers) peers=$2; shift 2;;
    --rtt-ms) rtt=$2; shift 2;;
    --delay-method) method=$2; shift 2;;
    --huge-mb) huge=(--huge-mb "$2"); shift 2;;
    --one-at-a-time) mode=(--one-at-a-time); shift;;
    --folders) folders=(--folders "$2"); shift 2;;
    *) echo "compare: unknown option $1" >&2; exit 2;;
  esac
done
command -v time >/dev/null || [[ -x /usr/bin/time ]] || apt-get install -y -qq time >/dev/null
command -v mbsync >/dev/null || apt-get install -y -qq isync >/dev/null || echo "compare: no mbsync (isync); its rows are skipped" >&2
bash "$root/scripts/setup.sh" >/dev/null
cli=${QUARVEL_CLI:-$root/build/src/cli/quarvel-cli}   # another build, to compare
# The harness runs peers as an unprivileged user under root: give it a copy it can execute.
bin=$(mktemp -d -t quarvel-bench.XXXXXX); trap 'rm -rf "$bin"' EXIT
cp "$cli" "$bin/quarvel-cli"; chmod 755 "$bin" "$bin/quarvel-cli"
export OURS="$bin/quarvel-cli download --server {host} --port {port} --tls {tls} --user {user} --password-file {pwfile} --ca-file {cafile} --all --no-settings --quiet --dest {dest}${mode[*]:+ ${mode[*]}}"
out=$(mktemp -d -t quarvel-bench-results.XXXXXX)
"$harness/run-peers.sh" --reps "$reps" --tls "$tls" --count "$count" --peers "$peers" --rtt-ms "$rtt" \
  --delay-method "$method" "${huge[@]}" "${folders[@]}" --out "$out"
python3 "$harness/lib/report.py" "$out"/*/summary.json
echo "results: $out"
