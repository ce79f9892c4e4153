#!/usr/bin/env bash
# HTTPS from kivHttp.dll under Wine to a server that offers HTTP/2: starts
# a local nginx on 127.0.0.1 that offers h2 and HTTP/1.1 over TLS, with the
# certificate that the test CA (scripts/test-ca.sh, trusted as root for the
# run) issued for localhost. First kivhttp_schannel_alpn.exe shows whether
# Schannel itself agrees on h2 with it (for the record: the result is
# printed, not judged), then kivhttp_h2.exe makes its transfers against
# https://localhost:PORT/protocol; then nginx stops again.
#
#   run-h2.sh CA-DIR WORK-DIR kivhttp_schannel_alpn.exe EMULATOR... kivhttp_h2.exe
#
# libcurl offers ALPN from Windows 8.1 on (Windows 7's Schannel has none),
# and a new Wine prefix reports Windows 7: so kivhttp_h2.exe, and it alone,
# is made a Windows 10 program in the prefix (Wine's AppDefaults).
#
# Passes when both of kivhttp_h2.exe's transfers got 200 over HTTP/2.
# Skips (exit 77) without root or nginx, or when the test CA is not
# trusted.
set -uo pipefail

ca=$1
work=$2
probe=$3
shift 3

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
pid=
stop() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
}
trap stop EXIT

# A port the system hands out, then nginx on it; tried again should another
# program take it first.
started=0
for attempt in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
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
    server {
        listen 127.0.0.1:$port ssl http2;
        ssl_certificate $ca/server.crt;
        ssl_certificate_key $ca/server.key;
        location = /protocol {
            default_type text/plain;
            add_header X-Protocol \$server_protocol always;
            return 200 \$server_protocol;
        }
    }
}
CONF
  "$nginx" -p "$work" -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
  pid=$!
  # Until it accepts connections, or has ended (port taken: try another).
  deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      started=1
      break
    fi
    sleep 0.1
  done
  [ "$started" -eq 1 ] && break
  stop
  pid=
done
if [ "$started" -ne 1 ]; then
  echo "FAIL nginx did not start"
  cat "$work/nginx.out" "$work/error.log" 2>/dev/null
  exit 1
fi
echo "nginx on 127.0.0.1:$port (h2 and HTTP/1.1 over TLS)"

emulator=("${@:1:$#-1}")
"${emulator[@]}" reg add "HKCU\\Software\\Wine\\AppDefaults\\$(basename "${*: -1}")" \
  /v Version /d win10 /f >/dev/null || { echo "FAIL cannot set the program's Windows version"; exit 1; }
echo "--- Schannel alone, offering h2 and http/1.1 by ALPN:"
"${emulator[@]}" "$probe" localhost "$port"
echo "--- kivHttp:"
"$@" "https://localhost:$port/protocol"
status=$?
echo "--- nginx's log of the requests:"
cat "$work/access.log"
[ "$status" -eq 0 ] || echo "FAIL (status $status)"
exit "$status"
