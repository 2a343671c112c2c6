#!/usr/bin/env bash
# quarvel-cli against three IMAP servers on 127.0.0.1: Dovecot (installed), Courier-IMAP and
# Cyrus IMAP (fetched with "apt-get download" and unpacked under the build folder, never
# installed: installing them would remove dovecot-imapd). Each server gets the same account
# (seeded over IMAP APPEND); then, per TLS mode the server offers, "quarvel-cli list" and
# "quarvel-cli download --all" are checked, and every file written is compared byte for byte
# with what the server serves (BODY.PEEK[]). Then, where the server names each message the same
# in every mailbox (X-GM-EXT-1 or OBJECTID), the same messages are put in several mailboxes and a
# download must fetch each once and link the other folders' files to it (else: reported skipped).
#
#   tests/interop/run.sh [OPTIONS]
#     --build DIR              build folder holding src/cli/quarvel-cli (default: build)
#     --servers LIST           comma-separated: dovecot,courier,cyrus (default: all three)
#     --modes LIST             comma-separated: none,explicit,require,implicit (default: all)
#     --allow-noselect-exit    count "download --all" exit status 1 as passed when the only
#                              mailboxes it refused are ones the server lists as \Noselect
#                              (and tolerate the empty folder made for such a mailbox)
#     --keep                   keep the servers' folders and the downloads (build/interop/run)
#
# Runs as root (the servers drop to "nobody"; Courier needs a mount namespace). Downloaded
# .debs are kept in BUILD/interop/debs, so only the first run needs the package mirror.
# Exit status: 0 every check passed, 1 a check failed, 2 usage or set-up error.
set -euo pipefail
IO_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$IO_HERE/../.." && pwd)
PY=/usr/bin/python3

build=$repo/build
servers=dovecot,courier,cyrus
modes=none,explicit,require,implicit
allow_noselect=()
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --allow-noselect-exit) allow_noselect=(--allow-noselect-exit); shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "interop: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

die() { echo "interop: $*" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || die "run as root: the servers are started as nobody, Courier in a mount namespace"
cli=$build/src/cli/quarvel-cli
[[ -x "$cli" ]] || die "no $cli: build first (bash scripts/setup.sh)"
for s in ${servers//,/ }; do [[ $s =~ ^(dovecot|courier|cyrus)$ ]] || die "unknown server $s"; done
for m in ${modes//,/ }; do [[ $m =~ ^(none|explicit|require|implicit)$ ]] || die "unknown TLS mode $m"; done

work=$build/interop
IO_ROOT=$work/root
debs=$work/debs
run=$work/run
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
IO_LD=$IO_ROOT/usr/lib:$IO_ROOT/usr/lib/$multiarch
IO_SASL_PATH=$IO_ROOT/usr/lib/$multiarch/sasl2:/usr/lib/$multiarch/sasl2
# shellcheck source-path=SCRIPTDIR source=servers.sh
source "$IO_HERE/servers.sh"

started=()
cleanup() {
  local dir
  for dir in "${started[@]}"; do stop_server "$dir"; done
  [[ $keep == 1 ]] || rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

deb_version() { dpkg-deb -f "$(ls "$debs/$1"_*.deb | head -n 1)" Version; }

# --- Courier and Cyrus: fetch and unpack ---------------------------------------------------

declare -A installed_pkgs=()
while read -r pkg status; do
  [[ $status == installed ]] && installed_pkgs[${pkg%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n')
installed() { [[ -n ${installed_pkgs[$1]:-} ]]; }

# The servers' packages, plus every library they depend on (recursively) that this machine
# lacks. libclamav and libzephyr serve only the virus scanner and the Zephyr notifier.
fetch_servers() {
  local want=() queue=() pkg dep
  [[ ,$servers, == *,courier,* ]] && want+=(courier-imap courier-base courier-authlib gamin)
  [[ ,$servers, == *,cyrus,* ]] && want+=(cyrus-imapd cyrus-common sasl2-bin)
  [[ ${#want[@]} -gt 0 ]] || return 0
  mkdir -p "$debs"
  queue=("${want[@]}")
  declare -A seen=()
  while [[ ${#queue[@]} -gt 0 ]]; do
    local missing=()
    for pkg in "${queue[@]}"; do
      seen[$pkg]=1
      compgen -G "$debs/${pkg}_*.deb" >/dev/null || missing+=("$pkg")
    done
    if [[ ${#missing[@]} -gt 0 ]]; then
      echo "interop: apt-get download ${missing[*]}"
      (cd "$debs" && apt-get download -q "${missing[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
      for pkg in "${missing[@]}"; do
        compgen -G "$debs/${pkg}_*.deb" >/dev/null || die "apt-get download $pkg failed"
      done
    fi
    local next=()
    for pkg in "${queue[@]}"; do
      while read -r dep; do
        [[ $dep == lib* && $dep != libclamav* && $dep != libzephyr* && -z ${seen[$dep]:-} ]] || continue
        seen[$dep]=1
        installed "$dep" || next+=("$dep")
      done < <(dpkg-deb -f "$(ls "$debs/${pkg}"_*.deb | head -n 1)" Depends Pre-Depends |
                 sed 's/^[A-Za-z-]*: //' | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$')
    done
    queue=("${next[@]}")
  done
  local stamp
  stamp=$(cd "$debs" && ls ./*.deb | sort | md5sum | cut -d' ' -f1)
  if [[ "$(cat "$IO_ROOT/.stamp" 2>/dev/null)" != "$stamp" ]]; then
    rm -rf "$IO_ROOT"; mkdir -p "$IO_ROOT"
    for pkg in "$debs"/*.deb; do dpkg-deb -x "$pkg" "$IO_ROOT"; done
    echo "$stamp" > "$IO_ROOT/.stamp"
  fi
  chmod 755 "$work" "$IO_ROOT"
  local bin lib
  for bin in usr/sbin/couriertcpd usr/lib/courier/courier/imaplogin usr/bin/imapd usr/bin/couriertls usr/libexec/gam_server \
             usr/lib/cyrus/bin/master usr/lib/cyrus/bin/imapd usr/lib/cyrus/bin/ctl_cyrusdb usr/sbin/saslpasswd2; do
    [[ -e "$IO_ROOT/$bin" ]] || continue
    lib=$(LD_LIBRARY_PATH=$IO_LD ldd "$IO_ROOT/$bin" | awk '/not found/ {print $1}' | tr '\n' ' ')
    [[ -z "$lib" ]] || die "$bin needs $lib(not in the unpacked packages nor installed)"
  done
}

# --- the run ----------------------------------------------------------------------------------

t0=$(date +%s)
fetch_servers
echo "interop: servers unpacked in $(( $(date +%s) - t0 )) s"
for dir in "$run"/*/; do [[ -d "$dir" ]] && stop_server "$dir"; done   # left by a killed run
rm -rf "$run"; mkdir -p "$run/tls"
chmod 755 "$run"
IO_TLS=$run/tls
(
  cd "$IO_TLS"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 -subj "/CN=Quarvel interop CA" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
    "subjectAltName=DNS:localhost,IP:127.0.0.1" > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 -extfile server.ext \
    -out server.pem 2>/dev/null
  chmod 600 ca.key server.key; chown nobody: server.key server.pem
)
IO_PASSWORD_FILE=$run/password
"$PY" -c 'import secrets; print("interop-" + secrets.token_hex(8))' > "$IO_PASSWORD_FILE"
chmod 600 "$IO_PASSWORD_FILE"; chown nobody: "$IO_PASSWORD_FILE"
"$PY" "$IO_HERE/account.py" corpus "$run/corpus"

# Where the server names each message the same in every mailbox, some messages are appended to
# two or three more mailboxes; a download must then fetch each once, give every folder its
# complete file (hard links to one file), and "verify" must find nothing missing.
check_copies() {
  local server=$1 dir=$2 out=$2/copies status=0 verdict=0 reason
  local check="download once (same message in several mailboxes)"
  mkdir -p "$out"
  echo "-- $server, messages in several mailboxes, --tls none"
  "$PY" "$IO_HERE/account.py" seed-copies "${conn[@]}" "$run/corpus" > "$out/seed.out" || verdict=$?
  cat "$out/seed.out"
  if [[ $verdict -eq 4 ]]; then
    reason=$(sed -n 's/^  skipped: //p' "$out/seed.out" | cut -c1-120)
    note "$server" "$VERSION" none "$check: skipped, $reason" SKIP
    return
  fi
  if [[ $verdict -ne 0 ]] || ! "$PY" "$IO_HERE/account.py" snapshot --ids "${conn[@]}" "$run/corpus" "$out/expected" \
       > "$out/snapshot.out"; then
    note "$server" "$VERSION" none "$check: seed" FAIL
    return
  fi
  local args=(--no-settings --server localhost --port "$PLAIN_PORT" --tls none --user "$ACCOUNT"
              --password-file "$IO_PASSWORD_FILE" --dest "$out/download")
  "$cli" download --all "${args[@]}" --link-duplicates --quiet --report "$out/report.json" \
    > "$out/download.out" 2> "$out/download.err" || status=$?
  echo "  download --all: exit status $status"
  verdict=0
  "$PY" "$IO_HERE/account.py" check-download "$out/expected/manifest.json" "$out/download" "$out/download.out" \
    "$out/download.err" "$status" "${allow_noselect[@]}" || verdict=$?
  [[ $verdict -eq 3 ]] && verdict=0
  "$PY" "$IO_HERE/account.py" check-copies "$out/expected/manifest.json" "$out/download" "$out/report.json" ||
    verdict=1
  status=0
  "$cli" verify --all "${args[@]}" > "$out/verify.out" 2> "$out/verify.err" || status=$?
  if [[ $status -eq 0 ]]; then
    echo "  ok   verify --all: exit status 0"
  else
    echo "  FAIL verify --all: exit status $status: $(tail -n 3 "$out/verify.out" "$out/verify.err" | tr '\n' ' ')"
    verdict=1
  fi
  if [[ $verdict -eq 0 ]]; then note "$server" "$VERSION" none "$check" PASS; else note "$server" "$VERSION" none "$check" FAIL; fi
}

results=()   # "server|version|mode|check|PASS/FAIL/SKIP"
failed=0
since() { awk "BEGIN {printf \"%.1f\", $EPOCHREALTIME - $1}"; }
note() { results+=("$1|$2|$3|$4|$5"); [[ $5 == PASS || $5 == SKIP ]] || failed=1; }

for server in ${servers//,/ }; do
  dir=$run/$server
  mkdir -p "$dir"
  echo
  echo "== $server"
  started+=("$dir")
  t_server=$EPOCHREALTIME
  if ! "start_$server" "$dir"; then
    note "$server" "?" "-" "start" FAIL
    continue
  fi
  # shellcheck disable=SC1091
  source "$dir/server.env"
  echo "   $VERSION on 127.0.0.1: port $PLAIN_PORT (STARTTLS), port $TLS_PORT (implicit TLS); up in $(since "$t_server") s"
  conn=(--port "$PLAIN_PORT" --user "$ACCOUNT" --password-file "$IO_PASSWORD_FILE")
  if ! "$PY" "$IO_HERE/account.py" seed "${conn[@]}" "$run/corpus" ||
     ! "$PY" "$IO_HERE/account.py" snapshot "${conn[@]}" "$run/corpus" "$dir/expected"; then
    note "$server" "$VERSION" "-" "seed" FAIL
    stop_server "$dir"
    continue
  fi
  echo "   seeded and read back in $(since "$t_server") s"
  for mode in ${modes//,/ }; do
    port=$PLAIN_PORT; [[ $mode == implicit ]] && port=$TLS_PORT
    args=(--no-settings --server localhost --port "$port" --tls "$mode" --user "$ACCOUNT"
          --password-file "$IO_PASSWORD_FILE" --ca-file "$IO_TLS/ca.pem")
    out=$dir/$mode
    mkdir -p "$out"
    echo "-- $server, --tls $mode, port $port"
    status=0
    "$cli" list "${args[@]}" > "$out/list.out" 2> "$out/list.err" || status=$?
    if [[ $status -ne 0 ]]; then
      echo "  FAIL list exit status $status: $(tail -n 2 "$out/list.err" | tr '\n' ' ')"
      note "$server" "$VERSION" "$mode" list FAIL
    elif "$PY" "$IO_HERE/account.py" check-list "$dir/expected/manifest.json" "$out/list.out"; then
      note "$server" "$VERSION" "$mode" list PASS
    else
      note "$server" "$VERSION" "$mode" list FAIL
    fi
    status=0
    t_download=$EPOCHREALTIME
    "$cli" download --all "${args[@]}" --quiet --dest "$out/download" > "$out/download.out" 2> "$out/download.err" ||
      status=$?
    echo "  download --all: exit status $status in $(since "$t_download") s"
    verdict=0
    "$PY" "$IO_HERE/account.py" check-download "$dir/expected/manifest.json" "$out/download" "$out/download.out" \
      "$out/download.err" "$status" "${allow_noselect[@]}" || verdict=$?
    case $verdict in
      0) note "$server" "$VERSION" "$mode" "download + bytes" PASS ;;
      3) note "$server" "$VERSION" "$mode" "download + bytes (exit 1 on \\Noselect allowed)" PASS ;;
      *) note "$server" "$VERSION" "$mode" "download + bytes" FAIL ;;
    esac
  done
  check_copies "$server" "$dir"
  stop_server "$dir"
done

echo
echo "== Summary ($(( $(date +%s) - t0 )) s)"
for r in "${results[@]}"; do
  IFS='|' read -r server version mode check verdict <<< "$r"
  printf '  %-4s %-8s %-44s --tls %-9s %s\n' "$verdict" "$server" "$version" "$mode" "$check"
done
exit $failed
