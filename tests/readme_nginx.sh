#!/usr/bin/env bash
# The README's nginx example as it stands there: `nginx -t` accepts it (with a certificate of our own at its
# certificate paths), and served on loopback it answers a store's channel and object files at the path of the
# example address, with the caching headers and validators the README gives them, and nothing else of the store.
# Usage: readme_nginx.sh README.md. Exits 77 (skipped) when nginx, openssl or python3 is missing.
set -euo pipefail
readme=$1

PATH=$PATH:/usr/sbin:/usr/local/sbin
for tool in nginx openssl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed" >&2
    exit 77
  fi
done

tmp=$(mktemp -d /tmp/tarv-readme-nginx.XXXXXX)
cleanup() {
  [ -s "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The indented block between the two markers, without its indentation.
awk '/<!-- nginx example -->/ {on = 1; next} /<!-- end of the nginx example -->/ {on = 0} on' "$readme" |
  sed -n 's/^    //p' >"$tmp/example.conf"
if ! grep -q '^server {' "$tmp/example.conf"; then
  echo "FAIL: no nginx example between the markers in $readme" >&2
  exit 1
fi

cert=$(sed -n 's/^ *ssl_certificate  *\([^ ;]*\);.*/\1/p' "$tmp/example.conf")
key=$(sed -n 's/^ *ssl_certificate_key  *\([^ ;]*\);.*/\1/p' "$tmp/example.conf")
store=$(sed -n 's/^ *alias  *\(.*\)\/channels\/;.*/\1/p' "$tmp/example.conf")
prefix=$(sed -n 's/^ *location  *\(.*\)\/channels\/ .*/\1/p' "$tmp/example.conf")
if [ -z "$store" ] || [ -z "$prefix" ]; then
  echo "FAIL: the example has no channels location with an alias:" >&2
  cat "$tmp/example.conf" >&2
  exit 1
fi
# The example address's path is the location's prefix.
address=$(grep -o 'TARV_DEFAULT_SERVER=https://[^ ]*' "$readme" | head -n1 | sed 's/^TARV_DEFAULT_SERVER=//')
if [ "${address#https://updates.example.com}" != "$prefix" ]; then
  echo "FAIL: the builders' example address $address is not served at $prefix" >&2
  exit 1
fi

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=updates.example.com -keyout "$tmp/server.key" \
  -out "$tmp/server.crt" 2>/dev/null
mkdir -p "$tmp/store/channels/stable" "$tmp/store/objects/ab" "$tmp/logs"
printf '{"signed":"manifest of the stable channel, long enough to be compressed by gzip"}\n' \
  >"$tmp/store/channels/stable/win.json"
printf 'object bytes' >"$tmp/store/objects/ab/abcdef"
: >"$tmp/store/.tarv-publish.lock"

# Only the certificate's files (where the example names them) and the store's place are changed.
edits=(-e "s#$store/#$tmp/store/#")
[ -n "$cert" ] && edits+=(-e "s#$cert#$tmp/server.crt#")
[ -n "$key" ] && edits+=(-e "s#$key#$tmp/server.key#")
sed "${edits[@]}" "$tmp/example.conf" >"$tmp/checked.conf"
wrapper() {
  local user=""
  [ "$(id -u)" -eq 0 ] && user="user $(id -un);"
  cat <<CONF
$user
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 64; }
http {
  access_log $tmp/logs/access.log;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  include $1;
}
CONF
}
wrapper "$tmp/checked.conf" >"$tmp/nginx-t.conf"
if ! nginx -t -p "$tmp" -c "$tmp/nginx-t.conf" -e "$tmp/logs/error.log" 2>"$tmp/t.out"; then
  echo "FAIL: nginx -t refuses the README's example:" >&2
  cat "$tmp/t.out" >&2
  exit 1
fi
echo "nginx -t accepts the README's example"

# Served: the same configuration, listening on a free loopback port instead of 443.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed "s/^\( *\)listen  *443 /\1listen 127.0.0.1:$port /" "$tmp/checked.conf" >"$tmp/served.conf"
grep -q "listen 127.0.0.1:$port " "$tmp/served.conf" || { echo "FAIL: the example does not listen on 443" >&2; exit 1; }
wrapper "$tmp/served.conf" >"$tmp/nginx.conf"
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log"
for _ in $(seq 50); do
  [ -s "$tmp/nginx.pid" ] && break
  sleep 0.1
done

python3 - "https://127.0.0.1:$port$prefix" <<'PY'
import gzip, ssl, sys, urllib.error, urllib.request

base = sys.argv[1]
tls = ssl.create_default_context()
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE
failed = []

def get(path, headers={}):
    req = urllib.request.Request(base + path, headers=headers)
    try:
        with urllib.request.urlopen(req, context=tls, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, b""

def expect(what, ok):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failed.append(what)

status, h, body = get("/channels/stable/win.json")
expect("the channel file is served at the address's path", status == 200 and body.startswith(b'{"signed"'))
expect("the channel file is served as JSON", h.get("Content-Type", "").startswith("application/json"))
expect("the channel file has Cache-Control: no-cache", h.get("Cache-Control") == "no-cache")
expect("the channel file has an ETag and a Last-Modified", bool(h.get("ETag")) and bool(h.get("Last-Modified")))
etag = h.get("ETag", "")
status, _, _ = get("/channels/stable/win.json", {"If-None-Match": etag})
expect("an unchanged channel file answers 304 to its ETag", status == 304)
status, h, body = get("/channels/stable/win.json", {"Accept-Encoding": "gzip"})
expect("the channel file travels compressed when asked",
       status == 200 and h.get("Content-Encoding") == "gzip" and gzip.decompress(body).startswith(b'{"signed"'))
status, h, body = get("/objects/ab/abcdef")
expect("an object is served", status == 200 and body == b"object bytes")
expect("an object may be cached for good", "immutable" in (h.get("Cache-Control") or ""))
status, _, body = get("/objects/ab/abcdef", {"Range": "bytes=7-"})
expect("an object answers a range", status == 206 and body == b"bytes")
status, _, _ = get("/.tarv-publish.lock")
expect("the store's lock file is not served", status == 404)
sys.exit(1 if failed else 0)
PY
