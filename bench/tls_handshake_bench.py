#!/usr/bin/python3
"""Full TLS handshakes per second on an https_port against nginx's TLS
termination with the same certificate, each server on core 2, the client
(openssl s_time, new sessions only) on core 1. Prints both figures per
round and the median ratio quarn / nginx. Not a test: it judges nothing.

    bench/tls_handshake_bench.py [BUILD_DIR] [ROUNDS] [SECONDS]

Run it as root (the server drops to nobody) on a Release build."""

import os
import pwd
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
QUARN = os.path.join(BUILD, "src", "quarn")
NOBODY = pwd.getpwnam("nobody")
SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    deadline = time.time() + 30
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit("server exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("server did not start")


def start_quarn(workdir, cert, key):
    http_port, https_port = free_port(), free_port()
    cache = os.path.join(workdir, "cache")
    for d in [cache] + [os.path.join(cache, "%02X" % i, "%02X" % j) for i in range(2) for j in range(2)]:
        os.makedirs(d, exist_ok=True)
    for root, dirs, _ in os.walk(workdir):
        for d in [root] + [os.path.join(root, x) for x in dirs]:
            os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)
    conf = os.path.join(workdir, "quarn.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            f"http_port 127.0.0.1:{http_port}", f"https_port 127.0.0.1:{https_port} cert={cert} key={key}",
            "icp_port 0", "htcp_port 0", "visible_hostname bench.localdomain", "cache_effective_user nobody",
            f"cache_log {workdir}/cache.log", "cache_access_log none", f"pid_filename {workdir}/quarn.pid",
            f"coredump_dir {workdir}", "dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all",
            f"cache_dir ufs {cache} 10 2 2", f"mime_table {SRC}/etc/mime.conf", f"icon_directory {SRC}/etc/icons",
            f"error_directory {SRC}/etc/errors", f"unlinker_program {BUILD}/src/unlinker/unlinker",
            "cache_store_log none", ""]))
    proc = subprocess.Popen(["taskset", "-c", "2", QUARN, "-N", "-D", "-f", conf], cwd=workdir,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(https_port, proc)
    return proc, https_port


def start_nginx(workdir, cert, key):
    port = free_port()
    prefix = os.path.join(workdir, "nginx")
    os.makedirs(prefix, exist_ok=True)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_session_cache off;
        ssl_session_tickets off;
        location / {{ return 200 "ok"; }}
    }}
}}
""")
    proc = subprocess.Popen(["taskset", "-c", "2", "nginx", "-p", prefix, "-c", conf, "-e", f"{prefix}/error.log"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, port


def handshakes(port):
    out = subprocess.run(["taskset", "-c", "1", "openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                          "-time", str(SECONDS)], capture_output=True, text=True).stdout
    m = re.search(r"([\d.]+) connections/user sec", out)
    n = re.search(r"(\d+) connections in [\d.]+s", out)
    return float(n.group(1)) / SECONDS if n else (float(m.group(1)) if m else 0.0)


def main():
    workdir = tempfile.mkdtemp(prefix="tls-bench-")
    os.chmod(workdir, 0o755)
    cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    quarn, qport = start_quarn(workdir, cert, key)
    nginx, nport = start_nginx(workdir, cert, key)
    try:
        ratios = []
        for _ in range(ROUNDS):
            q = handshakes(qport)
            n = handshakes(nport)
            print(f"quarn {q:8.1f}/s  nginx {n:8.1f}/s")
            ratios.append(q / n if n else 0.0)
        print(f"quarn/nginx median {statistics.median(ratios):.2f}  ({min(ratios):.2f} .. {max(ratios):.2f})")
    finally:
        quarn.terminate()
        nginx.terminate()
        quarn.wait()
        nginx.wait()


if __name__ == "__main__":
    main()
