# nginx's main configuration around one site file, as a system's own
# nginx.conf gives it (a pid, an error log and temp paths under DIR, the http
# block), for the scripts that run nginx in front of the service. Sourced.
#   nginx_main_conf DIR WORKERS CONNECTIONS MAIN_LINES HTTP_LINES
# writes DIR/nginx.conf, which includes DIR/tarnbox-wsvnc.conf; MAIN_LINES and
# HTTP_LINES (either may be empty) go into the main context and the http block.
nginx_main_conf() {
  local dir=$1 workers=$2 connections=$3 main_lines=$4 http_lines=$5
  cat >"$dir/nginx.conf" <<EOF_CONF
worker_processes $workers;
${main_lines}
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections $connections; }
http {
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  ${http_lines}
  include $dir/tarnbox-wsvnc.conf;
}
EOF_CONF
}
