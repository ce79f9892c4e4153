# Sourced by the scripts that run a Windows program under Wine against a
# local nginx over TLS, with the certificates of the test CA
# (scripts/test-ca.sh, trusted for the run as root). It gives them:
#
#   tls_nginx_prepare CA-DIR WORK-DIR
#       skips the caller (exit 77) without root, without the trusted test
#       CA or without nginx; empties WORK-DIR; nginx will stop when the
#       caller exits. Sets `ca` and `work`.
#   tls_nginx_start COUNT SERVERS
#       picks COUNT free ports on 127.0.0.1 into the array `ports`, writes
#       nginx.conf with the server blocks the function SERVERS prints for
#       them, starts nginx and waits until every port accepts connections;
#       tries other ports should another program take one first; fails the
#       caller (exit 1) if nginx never starts.

tls_nginx_prepare() {
  ca=$1
  work=$2
  if [ "$(id -u)" -ne 0 ]; then
    echo "skip: the test CA is trusted only as root"
    exit 77
  fi
  if [ ! -f "$ca/trusted" ]; then
    echo "skip: the test CA is not in the system trust store (fixture kiv_test_ca)"
    exit 77
  fi
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  if [ ! -x "$nginx" ]; then
    echo "skip: no nginx"
    exit 77
  fi
  rm -rf "$work"
  mkdir -p "$work"
  nginx_pid=
  trap tls_nginx_stop EXIT
}

tls_nginx_stop() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  nginx_pid=
}

tls_nginx_accepting() {
  local port
  for port in "${ports[@]}"; do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || return 1
  done
}

tls_nginx_start() {
  local count=$1 servers=$2 attempt deadline
  for attempt in 1 2 3 4 5; do
    read -r -a ports < <(python3 -c '
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$count")
    {
      cat <<CONF
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log info;
daemon off;
events { worker_connections 64; }
http {
    access_log $work/access.log;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
CONF
      "$servers"
      echo "}"
    } >"$work/nginx.conf"
    "$nginx" -p "$work" -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
    nginx_pid=$!
    deadline=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$nginx_pid" 2>/dev/null; do
      tls_nginx_accepting && return 0
      sleep 0.1
    done
    tls_nginx_stop
  done
  echo "FAIL nginx did not start"
  cat "$work/nginx.out" "$work/error.log" 2>/dev/null
  exit 1
}
