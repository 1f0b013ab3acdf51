# SPDX-License-Identifier: MIT
"""A real web server and a fault-injecting TCP proxy in front of it, for the
update client's tests, its benchmark and the demo.

NginxServer runs the distribution's nginx as the current user on 127.0.0.1
with a configuration written into its own prefix; FaultProxy forwards TCP
connections to it and can cut a connection after N bytes, throttle, stall,
drop the Range header, send requests for one path prefix to another (an old
or foreign feed) and act as a plain HTTP forward proxy."""

import os
import shutil
import socket
import subprocess
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_nginx():
    for path in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if path and os.access(path, os.X_OK):
            return path
    raise RuntimeError("nginx is not installed (scripts/setup installs nginx-light)")


class NginxServer:
    """nginx serving `root` on 127.0.0.1:port, started on enter; over HTTPS
    when given a certificate and its key (PEM files)."""

    def __init__(self, prefix, root, certificate=None, key=None):
        self.prefix = os.path.abspath(prefix)
        self.root = os.path.abspath(root)
        self.tls = (f"ssl_certificate {os.path.abspath(certificate)};\n"
                    f"    ssl_certificate_key {os.path.abspath(key)};") if certificate else ""
        self.port = None
        self.process = None

    def __enter__(self):
        os.makedirs(os.path.join(self.prefix, "tmp"), exist_ok=True)
        for attempt in range(5):
            self.port = free_port()
            conf = os.path.join(self.prefix, "nginx.conf")
            p = self.prefix
            with open(conf, "w") as f:
                f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {p}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log {p}/access.log;
  client_body_temp_path {p}/tmp/body;
  proxy_temp_path {p}/tmp/proxy;
  fastcgi_temp_path {p}/tmp/fastcgi;
  uwsgi_temp_path {p}/tmp/uwsgi;
  scgi_temp_path {p}/tmp/scgi;
  types {{ application/json json; application/octet-stream kab; }}
  default_type application/octet-stream;
  sendfile on;
  server {{
    # Small socket buffers: what a cut connection loses in flight stays
    # near what it would on a real network, not loopback's megabytes.
    listen 127.0.0.1:{self.port} sndbuf=256k{" ssl" if self.tls else ""};
    {self.tls}
    root {self.root};
  }}
}}
""")
            self.process = subprocess.Popen(
                [find_nginx(), "-p", p, "-c", conf, "-e", os.path.join(p, "error.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_listening():
                return self
            self.process.kill()
            self.process.wait()
        raise RuntimeError("nginx did not start: " + open(os.path.join(self.prefix, "error.log")).read())

    def _wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def __exit__(self, *exc):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class FaultProxy:
    """Forwards connections on 127.0.0.1:port to the upstream port, one
    request per connection. Settings may change between requests:

      cut_after     close the connection after this many bytes to the client
      fault_count   apply cut_after, throttle and stall_after to only this
                    many connections (None: every one)
      fault_suffix  ... and only to requests whose path ends so (default .kab)
      throttle      bytes per second to the client
      stall_after   after this many bytes send nothing more, keep the connection open
      strip_range   drop the request's Range header (a server without ranges)
      rewrite       (old_prefix, new_prefix) applied to the request path
    """

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.cut_after = None
        self.fault_count = None
        self.fault_suffix = ".kab"
        self.throttle = None
        self.stall_after = None
        self.strip_range = False
        self.rewrite = None
        self.lock = threading.Lock()
        self.bytes_to_client = 0
        self.requests = []  # (request line, range header or None)
        self.cuts = 0
        self._stop = threading.Event()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]

    def __enter__(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._listener.close()

    def reset(self):
        with self.lock:
            self.cut_after = self.fault_count = self.throttle = self.stall_after = None
            self.fault_suffix = ".kab"
            self.strip_range = False
            self.rewrite = None
            self.bytes_to_client = 0
            self.requests = []
            self.cuts = 0

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _read_head(self, sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
            if len(data) > 65536:
                return None
        return data

    def _serve(self, client):
        upstream = None
        try:
            head = self._read_head(client)
            if head is None:
                return
            head_text, _, rest = head.partition(b"\r\n\r\n")
            lines = head_text.decode("latin-1").split("\r\n")
            method, target, version = lines[0].split(" ", 2)
            # A forward proxy's request names the whole URL.
            if target.startswith("http://"):
                target = "/" + target[len("http://"):].partition("/")[2]
            with self.lock:
                if self.rewrite and target.startswith(self.rewrite[0]):
                    target = self.rewrite[1] + target[len(self.rewrite[0]):]
                strip = self.strip_range
                cut, throttle, stall = self.cut_after, self.throttle, self.stall_after
                faulty = target.split("?")[0].endswith(self.fault_suffix) and (
                    self.fault_count is None or self.cuts < self.fault_count)
                if faulty:
                    self.cuts += 1
                else:
                    cut = throttle = stall = None
            headers = []
            range_header = None
            for line in lines[1:]:
                name = line.split(":", 1)[0].strip().lower()
                if name == "range":
                    range_header = line.split(":", 1)[1].strip()
                    if strip:
                        continue
                if name in ("connection", "proxy-connection"):
                    continue
                headers.append(line)
            with self.lock:
                self.requests.append((f"{method} {target}", range_header))
            request = "\r\n".join([f"{method} {target} {version}"] + headers +
                                  ["Connection: close", "", ""]).encode("latin-1") + rest
            upstream = socket.socket()
            upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
            upstream.connect(("127.0.0.1", self.upstream_port))
            upstream.sendall(request)
            sent = 0
            started = time.monotonic()
            while not self._stop.is_set():
                limit = 65536
                if cut is not None:
                    limit = min(limit, cut - sent)
                if stall is not None:
                    limit = min(limit, stall - sent)
                if throttle:
                    limit = min(limit, max(1, throttle // 20))
                if limit <= 0:
                    if stall is not None and sent >= stall:
                        # Hold the connection open and silent until the client gives up.
                        client.settimeout(0.2)
                        while not self._stop.is_set():
                            try:
                                if not client.recv(1):
                                    break
                            except socket.timeout:
                                continue
                            except OSError:
                                break
                    break
                data = upstream.recv(limit)
                if not data:
                    break
                client.sendall(data)
                sent += len(data)
                with self.lock:
                    self.bytes_to_client += len(data)
                if throttle:
                    ahead = sent / throttle - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError:
            pass
        finally:
            if upstream:
                upstream.close()
            # A cut ends the connection before the body is complete, which the
            # client sees as a dropped connection; what was sent arrives.
            client.close()


if __name__ == "__main__":
    # `http_fixtures.py serve ROOT PREFIX`: nginx serving ROOT until stdin
    # closes or the process is terminated; prints its port on one line.
    import signal
    import sys

    if len(sys.argv) != 4 or sys.argv[1] != "serve":
        sys.exit("usage: http_fixtures.py serve ROOT PREFIX")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with NginxServer(sys.argv[3], sys.argv[2]) as server:
        print(server.port, flush=True)
        sys.stdin.read()
