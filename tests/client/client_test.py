#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zav-update against a real nginx, with the fault proxy between them.

Usage: client_test.py BUILD_DIR [unittest arguments, e.g. a class name]

Releases are made with mkupdate; feeds that mkupdate would never write
(expired, malformed, lying about a size) are signed here with the
cryptography package's Ed25519, apart from the code under test."""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_fixtures import FaultProxy, NginxServer  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

BUILD = None
ARCHIVE_BYTES = 3 * 1024 * 1024  # incompressible, so the archive is about as large


def run(*args, env=None, check=True):
    result = subprocess.run(args, capture_output=True, text=True, env=env, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}): {result.stderr}")
    return result


def sign_feed(out_dir, feed, key_files):
    """Writes release.json and release.json.sig as mkupdate would."""
    text = json.dumps(feed, indent=2) + "\n"
    lines = []
    for key_file in key_files:
        with open(key_file) as f:
            seed = base64.b64decode(f.read().strip())
        key = Ed25519PrivateKey.from_private_bytes(seed)
        public = key.public_key().public_bytes_raw()
        signature = key.sign(b"ZAV-FEED-ED25519-v1\0" + text.encode())
        lines.append(base64.b64encode(public).decode() + " " + base64.b64encode(signature).decode())
    with open(os.path.join(out_dir, "release.json"), "w") as f:
        f.write(text)
    with open(os.path.join(out_dir, "release.json.sig"), "w") as f:
        f.write("".join(line + "\n" for line in lines))


def rfc3339(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class ClientFixture(unittest.TestCase):
    """One nginx and one proxy per class; releases of versions 1.0 and 2.0
    under www/rel/, an installation of 1.0 per test."""

    @classmethod
    def setUpClass(cls):
        cls.bin = os.path.join(BUILD, "bin")
        cls.work = tempfile.mkdtemp(prefix="zav-client-test.")
        cls.www = os.path.join(cls.work, "www")
        os.makedirs(cls.www)
        mk = os.path.join(cls.bin, "mkupdate")
        os.chdir(cls.work)
        run(mk, "keygen", "release")
        run(mk, "keygen", "foreign")
        cls.key = os.path.join(cls.work, "release.key")
        cls.foreign_key = os.path.join(cls.work, "foreign.key")
        cls.public = open(os.path.join(cls.work, "release.pub")).read().strip()
        payload = os.urandom(ARCHIVE_BYTES)
        for version, extra in (("1.0", b"one"), ("2.0", b"two"), ("3.0", b"three")):
            tree = os.path.join(cls.work, "v" + version)
            os.makedirs(os.path.join(tree, "bin"))
            with open(os.path.join(tree, "bin", "data"), "wb") as f:
                f.write(payload[: ARCHIVE_BYTES // 2] + extra + payload[ARCHIVE_BYTES // 2:])
            with open(os.path.join(tree, "updater.ini"), "w") as f:
                f.write(f"[Update]\nChannels=stable\nVersion={version}\n")
            run(mk, "precomplete", tree)
        # rel: 2.0, complete only (the partial from 1.0 would be as large).
        run(mk, "release", "--no-verify", "--sign", cls.key, os.path.join(cls.work, "v2.0"),
            os.path.join(cls.www, "rel"))
        # old: the same release, an earlier feed_version, offered to nobody yet.
        run(mk, "release", "--no-verify", "--sign", cls.key, "--feed-version", "5", "--rollout", "0",
            os.path.join(cls.work, "v2.0"), os.path.join(cls.www, "old"))
        # foreign: signed by a key the installation does not trust.
        run(mk, "release", "--no-verify", "--sign", cls.foreign_key,
            os.path.join(cls.work, "v2.0"), os.path.join(cls.www, "foreign"))
        cls.feed = json.load(open(os.path.join(cls.www, "rel", "release.json")))
        cls.archive = cls.feed["archives"][0]
        cls.server = NginxServer(os.path.join(cls.work, "nginx"), cls.www).__enter__()
        cls.proxy = FaultProxy(cls.server.port).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)
        os.chdir("/")
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.proxy.reset()
        self.install = tempfile.mkdtemp(prefix="install.", dir=self.work)
        self.updates = os.path.join(self.install, "updates", "0")
        self.settings = {"PublicKeys": self.public, "Channels": "stable", "Version": "1.0",
                         "FeedURL": self.url("rel"), "StallSeconds": "2", "Retries": "2"}
        self.write_settings()
        self.env = dict(os.environ, ZAV_UPDATE_METERED="0")
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            self.env.pop(name, None)

    def url(self, folder, name="release.json"):
        return f"http://127.0.0.1:{self.proxy.port}/{folder}/{name}"

    def write_settings(self, **changes):
        self.settings.update(changes)
        with open(os.path.join(self.install, "updater.ini"), "w") as f:
            f.write("[Update]\n" + "".join(f"{k}={v}\n" for k, v in self.settings.items() if v is not None))

    def client(self, command, *args, check=False):
        return run(os.path.join(self.bin, "zav-update"), command, self.install, *args,
                   env=self.env, check=check)

    def check_json(self):
        result = self.client("check")
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def update_files(self):
        return sorted(os.listdir(self.updates)) if os.path.isdir(self.updates) else []

    def assert_verified_archive(self):
        with open(os.path.join(self.updates, "update.kab"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), self.archive["sha256"])
        self.assertEqual(self.update_files(), ["update.kab"])

    def custom_feed(self, folder, key_files=None, **changes):
        """A copy of the rel feed in www/FOLDER with `changes`, signed here."""
        out = os.path.join(self.www, folder)
        os.makedirs(out, exist_ok=True)
        feed = json.loads(json.dumps(self.feed))
        feed.update(changes)
        feed = {k: v for k, v in feed.items() if v is not None}
        sign_feed(out, feed, key_files or [self.key])
        return out


class FeedRefusals(ClientFixture):
    def assert_refused(self, why):
        result = self.client("check")
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn(why, result.stderr)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertEqual(self.update_files(), [])

    def test_a_good_feed_offers_the_complete_archive(self):
        offer = self.check_json()
        self.assertEqual(offer, {"update": True, "version": "2.0", "file": self.archive["file"],
                                 "size": self.archive["size"], "critical": False, "notes": ""})

    def test_refused_feeds(self):
        now = int(time.time())
        self.custom_feed("expired", expires=rfc3339(now - 60))
        self.custom_feed("malformed", archives="none")
        self.custom_feed("other-channel", channel="beta")
        self.custom_feed("unsigned-field", feed_version="many")
        big = self.custom_feed("big", notes="x" * (1 << 20))
        tampered = self.custom_feed("tampered")
        with open(os.path.join(tampered, "release.json"), "r+") as f:
            text = f.read().replace('"2.0"', '"2.1"', 1)
            f.seek(0)
            f.write(text)
        two = self.custom_feed("two-keys", key_files=[self.foreign_key, self.key])
        self.assertTrue(os.path.exists(two))
        cases = [
            ("foreign", "no signature by a trusted key"),
            ("tampered", "bad signature"),
            ("expired", "expired"),
            ("malformed", "malformed"),
            ("unsigned-field", "malformed"),
            ("other-channel", "channel beta"),
            ("big", "larger than 1 MiB"),
        ]
        self.assertTrue(os.path.getsize(os.path.join(big, "release.json")) > 1 << 20)
        for folder, why in cases:
            with self.subTest(folder):
                self.write_settings(FeedURL=self.url(folder))
                self.assert_refused(why)
        # A second, untrusted signature beside a trusted one does no harm.
        self.write_settings(FeedURL=self.url("two-keys"))
        self.assertTrue(self.check_json()["update"])

    def test_an_older_feed_after_a_newer_one_is_refused(self):
        self.assertTrue(self.check_json()["update"])
        # The same URL now answers with the earlier feed (feed_version 5).
        self.proxy.rewrite = ("/rel/", "/old/")
        self.assert_refused("feed_version 5 is lower than")

    def test_without_trusted_keys_or_with_a_bad_key_every_feed_is_refused(self):
        for keys, why in ((None, "no trusted keys"), ("notakey", "PublicKeys")):
            with self.subTest(keys):
                self.write_settings(PublicKeys=keys)
                self.assert_refused(why)

    def test_mkupdate_feed_re_signs_with_a_higher_feed_version(self):
        out = os.path.join(self.www, "resigned")
        shutil.copytree(os.path.join(self.www, "old"), out)
        self.write_settings(FeedURL=self.url("resigned"))
        self.assertEqual(self.check_json(), {"update": False, "reason": "not yet in the rollout (0 percent)"})
        run(os.path.join(self.bin, "mkupdate"), "feed", "--sign", self.key, "--rollout", "100",
            "--expires-days", "30", out)
        feed = json.load(open(os.path.join(out, "release.json")))
        self.assertGreater(feed["feed_version"], 5)
        self.assertEqual(feed["archives"], self.feed["archives"])
        self.assertGreater(feed["expires"], self.feed["expires"])
        self.assertTrue(self.check_json()["update"])
        # Lowering the rollout or the feed_version is refused and changes nothing.
        for args in (["--rollout", "50"], ["--feed-version", "6"], ["--rollout", "101"]):
            with self.subTest(args):
                result = run(os.path.join(self.bin, "mkupdate"), "feed", "--sign", self.key, *args,
                             out, check=False)
                self.assertNotEqual(result.returncode, 0)
        self.assertEqual(json.load(open(os.path.join(out, "release.json"))), feed)


class Decisions(ClientFixture):
    def test_up_to_date_rollout_and_critical(self):
        cases = [
            ({"Version": "2.0"}, {}, {"update": False, "reason": "up to date"}),
            ({"Version": "3.0"}, {}, {"update": False, "reason": "up to date"}),
            ({}, {"rollout": {"percent": 0, "start": rfc3339(time.time())}},
             {"update": False, "reason": "not yet in the rollout (0 percent)"}),
            ({}, {"rollout": {"percent": 100, "start": rfc3339(time.time())}}, None),
            ({}, {"rollout": {"percent": 0, "start": rfc3339(time.time())}, "critical": True}, None),
        ]
        for i, (settings, feed, expected) in enumerate(cases):
            with self.subTest(i):
                self.write_settings(**{"Version": "1.0", **settings})
                self.custom_feed(f"decide{i}", feed_version=100 + i, **feed)
                self.write_settings(FeedURL=self.url(f"decide{i}"))
                offer = self.check_json()
                if expected is None:
                    self.assertTrue(offer["update"])
                    self.assertEqual(offer["critical"], feed.get("critical", False))
                else:
                    self.assertEqual(offer, expected)

    def test_a_rollout_share_follows_the_percent(self):
        # Many installations (fresh state each): about half are offered 50 %.
        self.custom_feed("half", rollout={"percent": 50, "start": rfc3339(time.time())})
        self.write_settings(FeedURL=self.url("half"))
        offered = 0
        for _ in range(40):
            shutil.rmtree(os.path.join(self.install, "updates"), ignore_errors=True)
            offered += self.check_json()["update"]
        self.assertTrue(8 <= offered <= 32, offered)
        # The same installation keeps its answer.
        answers = {self.check_json()["update"] for _ in range(3)}
        self.assertEqual(len(answers), 1)

    def test_a_version_that_failed_its_health_check_is_not_offered_until_a_newer_one(self):
        os.makedirs(self.updates)
        state_path = os.path.join(self.install, "updates", "zav-update.state")
        self.assertTrue(self.check_json()["update"])
        state = json.load(open(state_path))
        state.update(pending="2.0", pending_since=int(time.time()) - 5)
        json.dump(state, open(state_path, "w"))
        open(os.path.join(self.updates, "update.status"), "w").write("failed: 45\n")
        offer = self.check_json()
        self.assertFalse(offer["update"])
        self.assertIn("marked bad", offer["reason"])
        self.assertFalse(self.check_json()["update"])
        run(os.path.join(self.bin, "mkupdate"), "release", "--no-verify", "--sign", self.key,
            os.path.join(self.work, "v3.0"), os.path.join(self.www, "v3"))
        self.write_settings(FeedURL=self.url("v3"))
        self.assertEqual(self.check_json()["version"], "3.0")

    def test_a_damaged_state_file_is_reported_and_replaced(self):
        os.makedirs(self.updates)
        state_path = os.path.join(self.install, "updates", "zav-update.state")
        for damage in ("{", '{"install_id": "../../etc"}', "x" * 70000,
                       '{"install_id": "00112233445566778899aabbccddeeff", "feed_versions": {"stable": "9"}}'):
            with self.subTest(damage[:20]):
                open(state_path, "w").write(damage)
                result = self.client("check")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("damaged state file", result.stderr)
                state = json.load(open(state_path))
                self.assertEqual(state["feed_versions"], {"stable": self.feed["feed_version"]})
                self.assertRegex(state["install_id"], "^[0-9a-f]{32}$")


class Downloads(ClientFixture):
    def download(self, *args):
        return self.client("download", *args)

    def test_plain_download_with_json_progress(self):
        result = self.download("--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(lines[-1], {"received": self.archive["size"], "total": self.archive["size"]})
        self.assertEqual([x["received"] for x in lines], sorted(x["received"] for x in lines))
        self.assert_verified_archive()
        # Done already: nothing is fetched again.
        before = self.proxy.bytes_to_client
        self.assertEqual(self.download().returncode, 0)
        self.assertLess(self.proxy.bytes_to_client - before, 64 * 1024)

    def test_dropped_connections_resume_without_starting_over(self):
        size = self.archive["size"]
        self.proxy.cut_after = size // 5
        result = self.download()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_verified_archive()
        ranges = [r for line, r in self.proxy.requests if line.endswith(".kab")]
        self.assertGreaterEqual(len(ranges), 5)
        self.assertEqual(ranges[0], f"bytes=0-{size - 1}")
        self.assertTrue(all(not r.startswith("bytes=0-") for r in ranges[1:]), ranges)
        self.assertLess(self.proxy.bytes_to_client, 1.05 * size + 200000)

    def test_a_stalled_connection_is_given_up_and_resumed(self):
        size = self.archive["size"]
        self.proxy.stall_after = size // 3
        self.proxy.fault_count = 1
        result = self.download()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_verified_archive()
        ranges = [r for line, r in self.proxy.requests if line.endswith(".kab")]
        self.assertEqual(len(ranges), 2, ranges)
        self.assertEqual(ranges[0], f"bytes=0-{size - 1}")
        # The stall came after size // 3 bytes, response headers included.
        resumed_at = int(ranges[1][len("bytes="):].split("-")[0])
        self.assertTrue(size // 3 - 1000 < resumed_at <= size // 3, ranges)

    def test_a_slow_server_counts_as_a_stall(self):
        self.proxy.throttle = 300  # bytes per second, below the 1 KB/s floor
        self.write_settings(Retries="0")
        started = time.monotonic()
        result = self.download()
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertLess(time.monotonic() - started, 60)
        # What arrived is kept for the next run.
        held = os.path.getsize(os.path.join(self.updates, "update.kab.part"))
        self.assertTrue(0 < held < self.archive["size"], held)
        self.proxy.throttle = None
        self.proxy.requests = []
        self.assertEqual(self.download().returncode, 0)
        self.assert_verified_archive()
        ranges = [r for line, r in self.proxy.requests if line.endswith(".kab")]
        self.assertEqual(ranges, [f"bytes={held}-{self.archive['size'] - 1}"])

    def test_a_killed_client_resumes_from_its_part_file(self):
        size = self.archive["size"]
        part = os.path.join(self.updates, "update.kab.part")
        self.proxy.throttle = 2 * 1024 * 1024
        for _ in range(2):
            child = subprocess.Popen([os.path.join(self.bin, "zav-update"), "download", self.install],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            start = os.path.getsize(part) if os.path.exists(part) else 0
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and (
                    not os.path.exists(part) or os.path.getsize(part) < start + size // 4):
                time.sleep(0.02)
            child.send_signal(signal.SIGKILL)
            child.wait()
        held = os.path.getsize(part)
        self.assertGreater(held, size // 3)
        self.proxy.throttle = None
        self.assertEqual(self.download().returncode, 0)
        self.assert_verified_archive()
        self.assertLess(self.proxy.bytes_to_client, 1.05 * size + 400000)

    def test_a_server_without_ranges_is_read_from_the_start(self):
        os.makedirs(self.updates)
        with open(os.path.join(self.updates, "update.kab.part"), "wb") as f:
            f.write(b"\0" * 1000)  # not the archive's first bytes
        self.proxy.strip_range = True
        self.assertEqual(self.download().returncode, 0)
        self.assert_verified_archive()

    def test_wrong_bytes_are_discarded_and_fetched_once_more(self):
        # A damaged part file from earlier: the hash fails, the second try succeeds.
        os.makedirs(self.updates)
        with open(os.path.join(self.work, "www", "rel", self.archive["file"]), "rb") as f:
            good = f.read()
        with open(os.path.join(self.updates, "update.kab.part"), "wb") as f:
            f.write(b"X" * 100 + good[100:len(good) // 2])
        result = self.download()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_verified_archive()
        # A server whose file never matches the feed: refused after two tries.
        bad = self.custom_feed("badhash", feed_version=10**12)
        for name in os.listdir(os.path.join(self.www, "rel")):
            if name.endswith(".kab"):
                with open(os.path.join(bad, name), "wb") as f:
                    f.write(good[:-1] + bytes([good[-1] ^ 1]))
        self.write_settings(FeedURL=self.url("badhash"))
        os.remove(os.path.join(self.updates, "update.kab"))
        self.proxy.requests = []
        result = self.download()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("SHA-256", result.stderr)
        self.assertEqual(self.update_files(), [])
        self.assertEqual(len([1 for line, _ in self.proxy.requests if line.endswith(".kab")]), 2)

    def test_a_server_sending_more_than_the_signed_size_is_cut_off(self):
        out = self.custom_feed("endless", feed_version=10**12, archives=[
            {"file": "endless.kab", "size": 100, "sha256": "0" * 64, "from": None, "keys": []}])
        with open(os.path.join(out, "endless.kab"), "wb") as f:
            f.truncate(10 * 1024**3)  # 10 GB of zeros, sparse
        self.write_settings(FeedURL=self.url("endless"))
        self.proxy.strip_range = True  # the server sends the whole file
        result = self.download()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.update_files(), [])
        self.assertLess(self.proxy.bytes_to_client, 64 * 1024**2)

    def test_metered_networks(self):
        self.env["ZAV_UPDATE_METERED"] = "1"
        result = self.download()
        self.assertEqual(result.returncode, 5, result.stderr)
        self.assertIn("metered", result.stderr)
        self.assertEqual(self.update_files(), [])
        self.assertEqual(self.download("--allow-metered").returncode, 0)
        self.assert_verified_archive()
        os.remove(os.path.join(self.updates, "update.kab"))
        self.write_settings(AllowMetered="1")
        self.assertEqual(self.download().returncode, 0)

    def test_through_a_proxy_from_the_setting_and_the_environment(self):
        # The feed names a host that does not resolve; only the proxy reaches it.
        self.write_settings(FeedURL="http://zav-feed.invalid/rel/release.json",
                            Proxy=f"http://127.0.0.1:{self.proxy.port}")
        self.assertEqual(self.download().returncode, 0)
        self.assert_verified_archive()
        self.assertTrue(any(line == "GET /rel/release.json" for line, _ in self.proxy.requests))
        os.remove(os.path.join(self.updates, "update.kab"))
        self.write_settings(Proxy=None)
        self.env["http_proxy"] = f"http://127.0.0.1:{self.proxy.port}"
        self.assertEqual(self.download().returncode, 0)
        self.assert_verified_archive()


class Commands(ClientFixture):
    def test_usage_and_network_errors(self):
        cases = [
            (["check"], {}, 2, "wrong number"),
            (["frobnicate", self.install], {}, 2, "unknown command"),
            (["check", self.install, "--bogus"], {}, 2, "unknown option"),
            (["check", self.install], {"FeedURL": None}, 2, "no FeedURL"),
            (["check", self.install], {"FeedURL": f"http://127.0.0.1:{self.proxy.port}/missing/release.json"}, 4, "404"),
        ]
        for args, settings, code, why in cases:
            with self.subTest(args=args, settings=settings):
                self.write_settings(**settings)
                result = run(os.path.join(self.bin, "zav-update"), *args, env=self.env, check=False)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(why, result.stderr)
                self.write_settings(FeedURL=self.url("rel"))
        # Nothing listening: retried, then a network error.
        from http_fixtures import free_port
        self.write_settings(FeedURL=f"http://127.0.0.1:{free_port()}/rel/release.json", Retries="1")
        result = self.client("check")
        self.assertEqual(result.returncode, 4, result.stderr)

    def test_the_library_from_c(self):
        example = os.path.join(self.bin, "zav_client_c_example")
        result = run(example, self.install, env=self.env, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"update 1 version 2.0 size {self.archive['size']}", result.stdout)
        self.assertIn("download 0 progress-calls some", result.stdout)
        self.assert_verified_archive()
        self.write_settings(FeedURL=self.url("foreign"))
        result = run(example, self.install, env=self.env, check=False)
        self.assertEqual(result.returncode, 3)
        self.assertIn('error "feed refused: no signature by a trusted key"', result.stdout)

    def test_https_with_the_vendors_own_certificate_authority(self):
        tls = os.path.join(self.work, "tls")
        os.makedirs(tls, exist_ok=True)
        cert, key = os.path.join(tls, "server.pem"), os.path.join(tls, "server.key")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1")
        with NginxServer(os.path.join(tls, "nginx"), self.www, certificate=cert, key=key) as https:
            self.write_settings(FeedURL=f"https://127.0.0.1:{https.port}/rel/release.json")
            # Not trusted by the system: a network failure (not retried).
            result = self.client("check")
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertIn("certificate", result.stderr)
            # CAFile, relative to the installation, trusts it.
            shutil.copy(cert, os.path.join(self.install, "vendor-ca.pem"))
            self.write_settings(CAFile="vendor-ca.pem")
            self.assertEqual(self.check_json()["version"], "2.0")
            result = self.client("download")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assert_verified_archive()

    def test_apply_starts_the_updater_detached_with_the_update(self):
        self.assertEqual(self.client("download").returncode, 0)
        record = os.path.join(self.work, "updater-args")
        fake = os.path.join(self.install, "updater")
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\nsleep 0.2\nprintf '%s\\n' \"$@\" > {record}.tmp\n"
                    f"ps -o sid= -p $$ >> {record}.tmp\nmv {record}.tmp {record}\n")
        os.chmod(fake, 0o755)
        result = self.client("apply", "--wait-pid", "4242", "--", "bin/app", "--updated")
        self.assertEqual(result.returncode, 0, result.stderr)
        deadline = time.monotonic() + 10
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.05)
        lines = open(record).read().split("\n")
        self.assertEqual(lines[:6], [self.updates, self.install, "4242", self.install, "bin/app", "--updated"])
        # Its own session: it outlives the application that started it.
        self.assertNotEqual(lines[6].strip(), str(os.getsid(0)))
        state = json.load(open(os.path.join(self.install, "updates", "zav-update.state")))
        self.assertEqual(state["pending"], "2.0")
        # No archive, no updater: refused.
        os.remove(os.path.join(self.updates, "update.kab"))
        self.assertEqual(self.client("apply").returncode, 1)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2, warnings="ignore")
