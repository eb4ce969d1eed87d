# Serves a directory with nginx on 127.0.0.1 (sourced by the demo, end-to-end tests and benchmarks).
#   nginx_start DIR [TLS_CERT TLS_KEY]   sets NGINX_URL (and NGINX_PORT); nginx_stop ends it.
#   NGINX_SERVER_EXTRA, if set when nginx_start runs, is added to the server block as it is (e.g. "limit_rate 3m;").

nginx_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

nginx_start() {
  local dir tls_cert tls_key listen scheme
  dir=$(realpath "$1")
  tls_cert=${2:-}
  tls_key=${3:-}
  NGINX_PREFIX=$(mktemp -d /tmp/tarv-nginx.XXXXXX)
  NGINX_PORT=$(nginx_free_port)
  scheme=http
  listen="listen 127.0.0.1:$NGINX_PORT;"
  if [ -n "$tls_cert" ]; then
    scheme=https
    listen="listen 127.0.0.1:$NGINX_PORT ssl http2; ssl_certificate $tls_cert; ssl_certificate_key $tls_key;"
  fi
  mkdir -p "$NGINX_PREFIX/logs"
  cat >"$NGINX_PREFIX/nginx.conf" <<CONF
worker_processes 2;
user $(id -un);
pid $NGINX_PREFIX/nginx.pid;
error_log $NGINX_PREFIX/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log $NGINX_PREFIX/logs/access.log;
  client_body_temp_path $NGINX_PREFIX/body;
  proxy_temp_path $NGINX_PREFIX/proxy;
  fastcgi_temp_path $NGINX_PREFIX/fastcgi;
  uwsgi_temp_path $NGINX_PREFIX/uwsgi;
  scgi_temp_path $NGINX_PREFIX/scgi;
  sendfile on;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    $listen
    root $dir;
    ${NGINX_SERVER_EXTRA:-}
    location /channels/ { add_header Cache-Control no-cache; }
  }
}
CONF
  nginx -p "$NGINX_PREFIX" -c "$NGINX_PREFIX/nginx.conf" -e "$NGINX_PREFIX/logs/error.log"
  NGINX_URL="$scheme://127.0.0.1:$NGINX_PORT"
  for _ in $(seq 50); do
    [ -s "$NGINX_PREFIX/nginx.pid" ] && return 0
    sleep 0.1
  done
  echo "nginx did not start: $(cat "$NGINX_PREFIX/logs/error.log")" >&2
  return 1
}

nginx_stop() {
  [ -n "${NGINX_PREFIX:-}" ] || return 0
  [ -s "$NGINX_PREFIX/nginx.pid" ] && kill "$(cat "$NGINX_PREFIX/nginx.pid")" 2>/dev/null || true
  rm -rf "$NGINX_PREFIX"
  NGINX_PREFIX=
}
