# Sourced by the benchmarks: an nginx configuration answering fixed bodies, the peer we measure
# our routes against.
# nginx_fixed_conf <dir> <workers> <port> <location blocks> [access log]: writes <dir>/nginx.conf;
# nginx keeps its pid, logs and temporary files in <dir>. Without an access log path nginx logs no
# requests; with one it writes a line per request as it comes (nginx's own default, unbuffered).
nginx_fixed_conf() {
  local dir=$1 workers=$2 port=$3 locations=$4 access=${5:-off}
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log $access;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$port backlog=1024;
$locations
  }
}
CONF
}
