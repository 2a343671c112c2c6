# Starts and stops the three interop servers on 127.0.0.1; sourced by run.sh.
# shellcheck shell=bash
#
# Each start_NAME DIR writes DIR/server.env (VERSION, PLAIN_PORT, TLS_PORT, ACCOUNT) and records
# every process it starts in DIR/pids as "PID STARTTIME", so stop_server kills only those
# processes, and only while they are still the ones started (a reused PID is left alone).
# The servers run as "nobody"; the account's password is $IO_PASSWORD_FILE, the TLS
# certificate (CA in $IO_TLS/ca.pem) names localhost and 127.0.0.1.

IO_RUNAS_UID=$(id -u nobody)
IO_RUNAS_GID=$(id -g nobody)
IO_RUNAS=(setpriv --reuid "$IO_RUNAS_UID" --regid "$IO_RUNAS_GID" --clear-groups --)
IO_USER=tester

free_port() {
  "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_time() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null; }

record_pid() {  # DIR PID
  echo "$2 $(start_time "$2")" >> "$1/pids"
}

ours() {  # PID STARTTIME: still the process that was started
  [[ -n "$2" && "$(start_time "$1")" == "$2" ]]
}

stop_server() {  # DIR
  local dir=$1 pid st
  [[ -s "$dir/pids" ]] || return 0
  while read -r pid st; do
    ours "$pid" "$st" && kill -TERM "$pid" 2>/dev/null || true
  done < "$dir/pids"
  for _ in $(seq 1 50); do
    local left=0
    while read -r pid st; do ours "$pid" "$st" && left=1; done < "$dir/pids"
    [[ $left == 0 ]] && break
    sleep 0.1
  done
  while read -r pid st; do
    ours "$pid" "$st" && kill -KILL "$pid" 2>/dev/null || true
  done < "$dir/pids"
  rm -f "$dir/pids"
}

# Waits until PORT on 127.0.0.1 sends a greeting line (plain) or accepts a TLS handshake.
wait_ready() {  # NAME PORT tls|plain DIR
  "$PY" - "$2" "$3" <<'PY' || { echo "interop: $1 did not come up on port $2" >&2; return 1; }
import socket, ssl, sys, time
port, kind = int(sys.argv[1]), sys.argv[2]
deadline = time.monotonic() + 20
while True:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            if kind == "tls":
                ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
                s = ctx.wrap_socket(s)
            if s.recv(1024).startswith(b"* OK"):
                sys.exit(0)
    except OSError:
        pass
    if time.monotonic() > deadline:
        sys.exit(1)
    time.sleep(0.1)
PY
}

write_env() {  # DIR VERSION PLAIN_PORT TLS_PORT
  printf 'VERSION=%q\nPLAIN_PORT=%s\nTLS_PORT=%s\nACCOUNT=%s\n' "$2" "$3" "$4" "$IO_USER" > "$1/server.env"
}

# --- Dovecot (installed) --------------------------------------------------------------------

start_dovecot() {
  local dir=$1 port sport
  mkdir -p "$dir"/{run,state,index,control,mail}
  port=$(free_port); sport=$(free_port)
  printf '%s:{PLAIN}%s:%s:%s::%s::\n' "$IO_USER" "$(cat "$IO_PASSWORD_FILE")" "$IO_RUNAS_UID" "$IO_RUNAS_GID" \
    "$dir/mail" > "$dir/passwd"
  cat > "$dir/dovecot.conf" <<CONF
instance_name = quarvel-interop-$$
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
default_login_user = nobody
default_internal_user = nobody
default_internal_group = $(id -gn nobody)
first_valid_uid = $IO_RUNAS_UID
first_valid_gid = $IO_RUNAS_GID
service anvil {
  chroot =
}
service imap-login {
  chroot =
  inet_listener imap {
    port = $port
  }
  inet_listener imaps {
    port = $sport
    ssl = yes
  }
}
ssl = yes
ssl_cert = <$IO_TLS/server.pem
ssl_key = <$IO_TLS/server.key
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/passwd
}
mail_location = maildir:$dir/mail/Maildir:INDEX=$dir/index:CONTROL=$dir/control
namespace inbox {
  inbox = yes
  separator = /
}
CONF
  chown -R nobody: "$dir"
  chmod 600 "$dir/passwd"
  setsid "${IO_RUNAS[@]}" "$(command -v dovecot)" -F -c "$dir/dovecot.conf" </dev/null >"$dir/stdout" 2>&1 &
  record_pid "$dir" $!
  wait_ready Dovecot "$port" plain && wait_ready Dovecot "$sport" tls || { tail -5 "$dir/dovecot.log" >&2; return 1; }
  write_env "$dir" "$(dovecot --version | cut -d' ' -f1) (Debian $(dpkg-query -W -f='${Version}' dovecot-imapd))" "$port" "$sport"
}

# --- Courier-IMAP (unpacked) ------------------------------------------------------------------
# Courier finds its authentication socket and the "courier" user (whom STARTTLS switches to)
# at fixed system paths. It therefore runs in a mount namespace of its own: a private /run
# holds the socket, answered by courier-auth.py for the one test account, and /etc/passwd is
# overlaid with a copy that adds "courier" as an alias of nobody. The host sees no change.
# Courier watches its maildirs through gamin; without a gamin server each IMAP session
# spends seconds trying to start one, so a gam_server of our own (its socket named by
# GAM_CLIENT_ID) runs beside it.

start_courier() {
  local dir=$1 root=$IO_ROOT port sport
  port=$(free_port); sport=$(free_port)
  mkdir -p "$dir/home"
  LD_LIBRARY_PATH=$IO_LD "$root/usr/bin/maildirmake.courier" "$dir/home/Maildir"
  cat "$IO_TLS/server.key" "$IO_TLS/server.pem" > "$dir/imapd.pem"
  openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$dir/dhparams.pem" 2>/dev/null
  cp /etc/passwd "$dir/passwd"
  echo "courier:x:$IO_RUNAS_UID:$IO_RUNAS_GID:Courier test alias of nobody:/nonexistent:/usr/sbin/nologin" >> "$dir/passwd"
  chown -R nobody: "$dir"; chown root: "$dir/passwd"; chmod 644 "$dir/passwd"; chmod 600 "$dir/imapd.pem"
  # The environment Courier's own start script builds from /etc/courier/imapd and imapd-ssl.
  local env=(
    LD_LIBRARY_PATH="$IO_LD"
    IMAP_CAPABILITY="IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT THREAD=REFERENCES SORT QUOTA IDLE"
    IMAP_CAPABILITY_TLS="IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT THREAD=REFERENCES SORT QUOTA IDLE AUTH=PLAIN"
    IMAP_KEYWORDS=1 IMAP_ACL=1 IMAP_IDLE_TIMEOUT=60 IMAP_MAILBOX_SANITY_CHECK=1 IMAP_USELOCKS=1
    IMAP_UMASK=022 IMAP_TRASHFOLDERNAME=Trash IMAP_EMPTYTRASH=Trash:7 IMAP_ENHANCEDIDLE=0
    IMAP_STARTTLS=YES IMAP_TLS_REQUIRED=0 COURIERTLS="$root/usr/bin/couriertls"
    TLS_CERTFILE="$dir/imapd.pem" TLS_DHPARAMS="$dir/dhparams.pem" TLS_VERIFYPEER=NONE
    MAILDIRPATH=Maildir GAM_CLIENT_ID="quarvel-interop-$$"
  )
  local tcpd=("$root/usr/sbin/couriertcpd" -address=127.0.0.1 -nodnslookup -noidentlookup -maxprocs=40 -maxperip=20)
  local login=("$root/usr/lib/courier/courier/imaplogin" "$root/usr/bin/imapd" Maildir)
  local runas; runas=$(printf '%q ' "${IO_RUNAS[@]}")
  cat > "$dir/namespace.sh" <<SH
set -e
mount -t tmpfs -o mode=755 tmpfs /run
mount --bind $(printf '%q' "$dir/passwd") /etc/passwd
mkdir -p /run/courier/authdaemon
chown nobody: /run/courier/authdaemon
$runas $(printf '%q ' "$PY" "$IO_HERE/courier-auth.py" /run/courier/authdaemon/socket "$IO_USER" "$IO_PASSWORD_FILE" "$dir/home/Maildir") </dev/null >>$(printf '%q' "$dir/auth.log") 2>&1 &
echo \$! >> $(printf '%q' "$dir/started")
env GAM_CLIENT_ID=quarvel-interop-$$ LD_LIBRARY_PATH=$(printf '%q' "$IO_LD") $runas $(printf '%q' "$root/usr/libexec/gam_server") --notimeout </dev/null >>$(printf '%q' "$dir/gamin.log") 2>&1 &
echo \$! >> $(printf '%q' "$dir/started")
for i in \$(seq 1 200); do [ -S /run/courier/authdaemon/socket ] && break; sleep 0.05; done
env $(printf '%q ' "${env[@]}") $runas $(printf '%q ' "${tcpd[@]}" "$port" "${login[@]}") </dev/null >>$(printf '%q' "$dir/imapd.log") 2>&1 &
echo \$! >> $(printf '%q' "$dir/started")
env $(printf '%q ' "${env[@]}") $runas $(printf '%q ' "${tcpd[@]}" "$sport" "$root/usr/bin/couriertls" -server -tcpd "${login[@]}") </dev/null >>$(printf '%q' "$dir/imapd-ssl.log") 2>&1 &
echo \$! >> $(printf '%q' "$dir/started")
SH
  : > "$dir/started"
  unshare -m --propagation private sh "$dir/namespace.sh"
  local pid; while read -r pid; do record_pid "$dir" "$pid"; done < "$dir/started"
  wait_ready Courier "$port" plain && wait_ready Courier "$sport" tls ||
    { tail -5 "$dir/imapd.log" "$dir/imapd-ssl.log" "$dir/auth.log" >&2; return 1; }
  write_env "$dir" "$(deb_version courier-imap)" "$port" "$sport"
}

# --- Cyrus IMAP (unpacked) ------------------------------------------------------------------

start_cyrus() {
  local dir=$1 root=$IO_ROOT port sport bin=$IO_ROOT/usr/lib/cyrus/bin
  port=$(free_port); sport=$(free_port)
  mkdir -p "$dir"/{config,spool,run}
  # Debian's defaults for the namespace ("INBOX." prefix, "." separator) and login.
  cat > "$dir/imapd.conf" <<CONF
configdirectory: $dir/config
partition-default: $dir/spool
defaultpartition: default
proc_path: $dir/run/proc
mboxname_lockpath: $dir/run/lock
lmtpsocket: $dir/run/lmtp
idlesocket: $dir/run/idle
notifysocket: $dir/run/notify
servername: localhost
cyrus_user: nobody
cyrus_group: $(id -gn nobody)
admins: cyradmin
altnamespace: no
unixhierarchysep: no
hashimapspool: true
allowplaintext: yes
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $dir/sasldb2
sasl_mech_list: PLAIN LOGIN
tls_server_cert: $IO_TLS/server.pem
tls_server_key: $IO_TLS/server.key
syslog_prefix: quarvel-interop-cyrus
umask: 077
CONF
  cat > "$dir/cyrus.conf" <<CONF
START {
  recover cmd="$bin/ctl_cyrusdb -C $dir/imapd.conf -r"
}
SERVICES {
  imap  cmd="$bin/imapd -C $dir/imapd.conf" listen="127.0.0.1:$port" prefork=0 maxchild=20
  imaps cmd="$bin/imapd -s -C $dir/imapd.conf" listen="127.0.0.1:$sport" prefork=0 maxchild=20
}
EVENTS {
}
CONF
  local user
  for user in "$IO_USER" cyradmin; do
    LD_LIBRARY_PATH=$IO_LD SASL_PATH=$IO_SASL_PATH "$root/usr/sbin/saslpasswd2" -f "$dir/sasldb2" -p -c -u localhost "$user" \
      < "$IO_PASSWORD_FILE"
  done
  chown -R nobody: "$dir"
  setsid env LD_LIBRARY_PATH="$IO_LD" SASL_PATH="$IO_SASL_PATH" "${IO_RUNAS[@]}" "$bin/master" -C "$dir/imapd.conf" \
    -M "$dir/cyrus.conf" -p "$dir/run/master.pid" -D </dev/null >"$dir/master.log" 2>&1 &
  record_pid "$dir" $!
  wait_ready Cyrus "$port" plain && wait_ready Cyrus "$sport" tls || { tail -5 "$dir/master.log" >&2; return 1; }
  "$PY" "$IO_HERE/account.py" create-user --port "$port" --user cyradmin --password-file "$IO_PASSWORD_FILE" \
    "user.$IO_USER"
  write_env "$dir" "$(deb_version cyrus-imapd)" "$port" "$sport"
}
