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

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/tls-nginx.sh"
tls_nginx_prepare "$1" "$2"
shift 2

# The first port's certificate is trusted by nobody; the second's was
# issued by the test CA.
trace_servers() {
  cat <<CONF
    server {
        listen 127.0.0.1:${ports[0]} ssl;
        ssl_certificate $ca/self.crt;
        ssl_certificate_key $ca/self.key;
        location = /text { default_type text/plain; return 200 "hello over TLS"; }
    }
    server {
        listen 127.0.0.1:${ports[1]} ssl;
        ssl_certificate $ca/server.crt;
        ssl_certificate_key $ca/server.key;
        location = /redirect { return 302 \$arg_to; }
    }
CONF
}
tls_nginx_start 2 trace_servers

export KIV_TRACE_SELF_SIGNED_URL="https://localhost:${ports[0]}"
export KIV_TRACE_TRUSTED_URL="https://localhost:${ports[1]}"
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
