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

probe=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/tls-nginx.sh"
tls_nginx_prepare "$1" "$2"
shift 3

h2_server() {
  cat <<CONF
    server {
        listen 127.0.0.1:${ports[0]} ssl http2;
        ssl_certificate $ca/server.crt;
        ssl_certificate_key $ca/server.key;
        location = /protocol {
            default_type text/plain;
            add_header X-Protocol \$server_protocol always;
            return 200 \$server_protocol;
        }
    }
CONF
}
tls_nginx_start 1 h2_server
port=${ports[0]}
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
