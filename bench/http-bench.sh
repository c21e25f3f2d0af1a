#!/bin/sh
# The download benchmark (run by bench/run.sh): a 64 MiB file served by nginx
# on the device sandbox's loopback, fetched by the updater's HTTP transfer
# and by the curl tool in one run. /tmp in the sandbox is a tmpfs, as on the
# device.
#   http-bench.sh BUILD_TREE DATA_DIR
set -eu
build=$1
data=$2

mkdir -p "$data/www" "$data/tmp"
[ "$(stat -c %s "$data/www/Program.bin" 2>/dev/null || echo 0)" = 67108864 ] ||
    head -c 67108864 /dev/urandom >"$data/www/Program.bin"
cat >"$data/nginx.conf" <<CONF
daemon off;
master_process off;
user root;
pid $data/nginx.pid;
error_log $data/nginx-error.log;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $data/tmp;
  proxy_temp_path $data/tmp;
  fastcgi_temp_path $data/tmp;
  uwsgi_temp_path $data/tmp;
  scgi_temp_path $data/tmp;
  server { listen 127.0.0.1:80; root $data/www; }
}
CONF
bench=$build/bench/http_bench
exec "$build/tools/devsim/devsim" --scratch "$data" --net --tmpfs /tmp \
    --bind /usr/bin/curl --bind "$bench:/usr/bin/http_bench" \
    --host "exec /usr/sbin/nginx -c '$data/nginx.conf' -e '$data/nginx-error.log'" \
    --wait-port tcp:80 -- /usr/bin/http_bench http://127.0.0.1/Program.bin /usr/bin/curl
