# Sourced by the benchmarks: an nginx configuration answering fixed bodies, the peer we measure
# our routes against.
# nginx_fixed_conf <dir> <workers> <port> <location blocks>: writes <dir>/nginx.conf; nginx keeps
# its pid, logs and temporary files in <dir>.
nginx_fixed_conf() {
  local dir=$1 workers=$2 port=$3 locations=$4
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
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
