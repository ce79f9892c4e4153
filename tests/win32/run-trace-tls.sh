#!/usr/bin/env bash
# The trace's TLS causes from kivHttp.dll under Wine (Schannel): starts a
# local nginx with two servers on 127.0.0.1, one whose certificate nobody
# trusts (the test CA's self.crt) and one with the certificate the test CA
# issued for localhost (trusted for the run, as root: scripts/test-ca.sh)
# whose /redirect?to=URL answers 302 to URL; names them in
# KIV_TRACE_SELF_SIGNED_URL and KIV_TRACE_TRUSTED_URL, and runs the
# program's rows that use them.
#
#   run-trace-tls.sh CA-DIR WORK-DIR EMULATOR... kivhttp_trace.exe
#
# Skips (exit 77) without root or nginx, or when the test CA is not
# trusted.
set -uo pipefail

ca=$1
work=$2
shift 2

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

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ports the system hands out, then nginx on them; tried again should another
# program take one first.
started=0
for attempt in 1 2 3 4 5; do
  read -r self trusted < <(python3 -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')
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
        listen 127.0.0.1:$self ssl;
        ssl_certificate $ca/self.crt;
        ssl_certificate_key $ca/self.key;
        location = /text { default_type text/plain; return 200 "hello over TLS"; }
    }
    server {
        listen 127.0.0.1:$trusted ssl;
        ssl_certificate $ca/server.crt;
        ssl_certificate_key $ca/server.key;
        location = /redirect { return 302 \$arg_to; }
    }
}
CONF
  "$nginx" -p "$work" -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
  pid=$!
  # Until both accept connections, or it has ended (a port taken: try others).
  deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
    if accepts "$self" && accepts "$trusted"; then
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

export KIV_TRACE_SELF_SIGNED_URL="https://localhost:$self"
export KIV_TRACE_TRUSTED_URL="https://localhost:$trusted"
out=$("$@" --gtest_filter='Causes/WindowsTraceCause.TheLineSaysWhy/UntrustedCertificate:Causes/WindowsTraceCause.TheLineSaysWhy/RedirectToPlainHttp' 2>&1)
status=$?
printf '%s\n' "$out"
echo "--- nginx's log of the requests:"
cat "$work/access.log"
# The redirect's row ran and passed (a row that skipped would pass as
# well); the certificate's row skips under Wine, whose Schannel takes any
# certificate, and must pass where it runs.
if [ "$status" -eq 0 ] &&
   ! grep -F '[       OK ] Causes/WindowsTraceCause.TheLineSaysWhy/RedirectToPlainHttp' <<<"$out" >/dev/null; then
  echo "run-trace-tls: the redirect's row must run and pass"
  status=1
fi
[ "$status" -eq 0 ] || echo "FAIL (status $status)"
exit "$status"
