#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The update client's goals, measured: a large archive through the fault
proxy (connection reset every 25 MB, client killed twice), throughput over
loopback against `curl -o`, and the refusals of hostile feeds.

Usage: bench/client/run.py BUILD_DIR [SIZE_MB]   (default 250)"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "client"))
from http_fixtures import FaultProxy, NginxServer  # noqa: E402
from client_test import rfc3339, sign_feed  # noqa: E402

MB = 1000 * 1000


def nginx_body_bytes(log, suffix):
    total = 0
    with open(log) as f:
        for line in f:
            m = re.search(r'"GET (\S+) [^"]*" \d+ (\d+)', line)
            if m and m.group(1).endswith(suffix):
                total += int(m.group(2))
    return total


def main():
    build = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) * MB if len(sys.argv) > 2 else 250 * MB
    zav = os.path.join(build, "bin", "zav-update")
    work = tempfile.mkdtemp(prefix="zav-client-bench.")
    try:
        www = os.path.join(work, "www", "rel")
        os.makedirs(www)
        archive = os.path.join(www, "big.kab")
        digest = hashlib.sha256()
        with open(archive, "wb") as f:
            for _ in range(size // MB):
                chunk = os.urandom(MB)
                digest.update(chunk)
                f.write(chunk)
        subprocess.run([os.path.join(build, "bin", "mkupdate"), "keygen", os.path.join(work, "k")],
                       check=True)
        subprocess.run([os.path.join(build, "bin", "mkupdate"), "keygen", os.path.join(work, "other")],
                       check=True)
        public = open(os.path.join(work, "k.pub")).read().strip()
        now = int(time.time())
        feed = {"channel": "stable", "version": "2.0",
                "archives": [{"file": "big.kab", "size": size, "sha256": digest.hexdigest(),
                              "from": None, "keys": []}],
                "feed_version": now, "expires": rfc3339(now + 86400)}
        sign_feed(www, feed, [os.path.join(work, "k.key")])
        install = os.path.join(work, "install")
        updates = os.path.join(install, "updates", "0")
        env = dict(os.environ, ZAV_UPDATE_METERED="0")

        def settings(url):
            os.makedirs(install, exist_ok=True)
            with open(os.path.join(install, "updater.ini"), "w") as f:
                f.write(f"[Update]\nPublicKeys={public}\nChannels=stable\nVersion=1.0\nFeedURL={url}\n")

        def fresh():
            shutil.rmtree(os.path.join(install, "updates"), ignore_errors=True)

        with NginxServer(os.path.join(work, "nginx"), os.path.join(work, "www")) as server, \
                FaultProxy(server.port) as proxy:
            log = os.path.join(work, "nginx", "access.log")
            # 1. Resets every 25 MB and two kills.
            settings(f"http://127.0.0.1:{proxy.port}/rel/release.json")
            proxy.cut_after = 25 * MB
            part = os.path.join(updates, "update.kab.part")
            open(log, "w").close()
            for kill_at in (size * 3 // 10, size * 6 // 10):
                child = subprocess.Popen([zav, "download", install], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                while not (os.path.exists(part) and os.path.getsize(part) >= kill_at):
                    if child.poll() is not None:
                        raise SystemExit("the client ended before it was killed")
                    time.sleep(0.01)
                child.send_signal(signal.SIGKILL)
                child.wait()
            result = subprocess.run([zav, "download", install], env=env, capture_output=True, text=True)
            time.sleep(0.5)  # nginx logs a request when it ends
            sent = nginx_body_bytes(log, ".kab")
            ok = result.returncode == 0 and os.path.exists(os.path.join(updates, "update.kab"))
            print(f"resets every 25 MB, killed twice: exit {result.returncode}, "
                  f"update.kab {'verified' if ok else 'MISSING'}; server sent {sent} bytes = "
                  f"{sent / size:.3f} x the archive (goal <= 1.05); proxy forwarded "
                  f"{proxy.bytes_to_client / size:.3f} x")

            # 2. Throughput without faults, straight to nginx, best of 3.
            settings(f"http://127.0.0.1:{server.port}/rel/release.json")
            best_client = best_curl = best_synced = None
            for _ in range(3):
                fresh()
                started = time.monotonic()
                subprocess.run([zav, "download", install], env=env, check=True)
                took = time.monotonic() - started
                best_client = took if best_client is None else min(best_client, took)
                target = os.path.join(work, "curl.out")
                started = time.monotonic()
                subprocess.run(["curl", "-s", "-o", target, f"http://127.0.0.1:{server.port}/rel/big.kab"],
                               check=True)
                took = time.monotonic() - started
                best_curl = took if best_curl is None else min(best_curl, took)
                os.remove(target)
                # The same with the file flushed to disk, as the client must
                # before it calls update.kab verified and in place.
                started = time.monotonic()
                subprocess.run(["curl", "-s", "-o", target, f"http://127.0.0.1:{server.port}/rel/big.kab"],
                               check=True)
                subprocess.run(["sync", target], check=True)
                took = time.monotonic() - started
                best_synced = took if best_synced is None else min(best_synced, took)
                os.remove(target)
            print(f"loopback throughput: zav-update download {size / MB / best_client:.0f} MB/s "
                  f"(check, download, SHA-256, fsync), curl -o {size / MB / best_curl:.0f} MB/s: "
                  f"{best_curl / best_client:.2f} of curl (goal >= 0.80); curl -o + sync FILE "
                  f"{size / MB / best_synced:.0f} MB/s: {best_synced / best_client:.2f} of that")

            # 3. Hostile feeds.
            def refusal(name, folder, feed_changes, key="k.key", strip_range=False):
                out = os.path.join(work, "www", folder)
                os.makedirs(out, exist_ok=True)
                changed = dict(feed, **feed_changes)
                sign_feed(out, changed, [os.path.join(work, key)])
                for a in changed["archives"]:
                    if a["file"] != "big.kab" and not os.path.exists(os.path.join(out, a["file"])):
                        with open(os.path.join(out, a["file"]), "wb") as f:
                            f.truncate(10 * 1000 * MB)
                fresh()
                settings(f"http://127.0.0.1:{proxy.port}/{folder}/release.json")
                proxy.reset()
                proxy.strip_range = strip_range
                started = time.monotonic()
                r = subprocess.run([zav, "download", install], env=env, capture_output=True, text=True)
                left = {}
                if os.path.isdir(updates):
                    left = {n: os.path.getsize(os.path.join(updates, n)) for n in os.listdir(updates)}
                print(f"{name}: exit {r.returncode} in {time.monotonic() - started:.1f} s, "
                      f"{r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ''}; "
                      f"update dir holds {left or 'nothing'}; {proxy.bytes_to_client} bytes reached the client")

            # The client has accepted feed_version `now` from the rel feed above.
            subprocess.run([zav, "check", install], env=env, capture_output=True)
            state = os.path.join(install, "updates", "zav-update.state")
            saved = open(state).read() if os.path.exists(state) else None
            refusal("expired feed", "expired", {"expires": rfc3339(now - 3600)})
            for folder in ("older",):
                fresh()
                os.makedirs(os.path.dirname(state))
                open(state, "w").write(saved)
                out = os.path.join(work, "www", folder)
                os.makedirs(out, exist_ok=True)
                sign_feed(out, dict(feed, feed_version=now - 1), [os.path.join(work, "k.key")])
                settings(f"http://127.0.0.1:{proxy.port}/{folder}/release.json")
                r = subprocess.run([zav, "download", install], env=env, capture_output=True, text=True)
                left = sorted(n for n in os.listdir(os.path.dirname(state)) if n != "zav-update.state")
                print(f"lower feed_version: exit {r.returncode}, {r.stderr.strip()}; "
                      f"update dir holds {left or 'nothing'}")
            refusal("unknown key", "unknown", {}, key="other.key")
            refusal("100 bytes announced, 10 GB sent", "endless",
                    {"archives": [{"file": "endless.kab", "size": 100, "sha256": "0" * 64,
                                   "from": None, "keys": []}], "feed_version": now + 1},
                    strip_range=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
