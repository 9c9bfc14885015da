"""The documentation's sample files and the shipped settings load through the real programs: every block
marked ```json file=<path> in docs/*.md is written into an installation at that path and read by the
program that owns it, as is every shipped settings file of the background programs."""
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness

DOCS = os.path.join(harness.SOURCE_DIR, "docs")
SAMPLE = re.compile(r"^```json file=(\S+)\n(.*?)^```", re.M | re.S)

# Settings of the background programs: (program, arguments) run against the installation.
BACKGROUND = {
    "etc/gatherd.json": ("gatherd", ["-action", "history", "-config", "{path}"]),
    "etc/ledgerd.json": ("ledgerd", ["-action", "history", "-config", "{path}"]),
    "etc/sweeperd.json": ("sweeperd", ["-action", "purge", "-config", "{path}"]),
    "etc/sorterd.json": ("sorterd", ["-action", "categorize", "-config", "{path}"]),
    "etc/updater.json": ("updater", []),
    "etc/cluster.json": ("mirrord", []),
}


def doc_samples():
    """[(document, path, text)] of every marked sample block."""
    out = []
    for doc in sorted(glob.glob(os.path.join(DOCS, "*.md"))):
        with open(doc) as f:
            for path, text in SAMPLE.findall(f.read()):
                out.append((os.path.basename(doc), path, text))
    return out


# The comment of a sample URL pattern names a URL the pattern must block.
BLOCKS = re.compile(r"^blocks (\S+)$")


def url_pattern_samples(samples):
    """[(document, pattern, comment)] of every URL pattern of a policies sample."""
    out = []
    for doc, path, text in samples:
        if path != "etc/policies.json":
            continue
        for policy in json.loads(text):
            for item in policy["rules"]["block_urls"]:
                out.append((doc, item["value"], item["comment"]))
    return out


def namespaces_available():
    return harness.private_names_available()


class DocumentedSamples(harness.InstallationTest):

    def setUp(self):
        super().setUp()
        self.samples = doc_samples()
        for sub in ("stats", "reports", "recats", "spool/categories"):
            os.makedirs(self.inst.path("var", sub), exist_ok=True)

    def test_every_marked_sample_is_json_for_a_file_the_system_reads(self):
        self.assertTrue(self.samples, "no marked samples in " + DOCS)
        for doc, path, text in self.samples:
            with self.subTest(doc=doc, path=path):
                json.loads(text)
                known = (path in BACKGROUND or os.path.exists(os.path.join(harness.IN_TREE, path))
                         or path.startswith("var/spool/categories_manual/"))
                self.assertTrue(known, "%s: %s is no file of the installation" % (doc, path))

    def start_proxy(self):
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            created = self.inst.wait_for_log(harness.CREATED)
        finally:
            code, _, err = harness.stop(proc, signal.SIGINT)
        return created, code, err

    def test_the_proxy_loads_every_sample_of_its_files(self):
        proxy_samples = [(d, p, t) for d, p, t in self.samples if p not in BACKGROUND]
        self.assertTrue(proxy_samples)
        for doc, path, text in proxy_samples:
            with self.subTest(doc=doc, path=path):
                fresh = harness.make_installation()
                self.addCleanup(shutil.rmtree, fresh.root, True)
                if path == "etc/network.json":
                    # The sample's own listener stays, on a port of this test's.
                    cfg = json.loads(text)
                    cfg["plain_proxy"]["port"] = str(fresh.plain_port)
                    text = json.dumps(cfg)
                fresh.write(path, text)
                proc = harness.start_ostranyd(fresh.env, ["--console"])
                try:
                    created = fresh.wait_for_log(harness.CREATED)
                finally:
                    code, _, err = harness.stop(proc, signal.SIGINT)
                log = fresh.daemon_log()
                self.assertTrue(created, err + log)
                self.assertEqual(code, 0, err)
                for warning in ("unknown category", "is not a stored digest"):
                    self.assertNotIn(warning, log)

    def test_every_url_pattern_sample_blocks_the_url_its_comment_names(self):
        cases = url_pattern_samples(self.samples)
        self.assertTrue(cases, "no URL pattern in the policies samples")
        for doc, pattern, comment in cases:
            with self.subTest(doc=doc, pattern=pattern):
                m = BLOCKS.match(comment)
                self.assertTrue(m, "%s: the comment of the pattern %r names no URL it blocks" % (doc, pattern))
                url = m.group(1)
                # The pattern in the default policy, which every client of this test gets.
                fresh = harness.make_installation()
                self.addCleanup(shutil.rmtree, fresh.root, True)
                policies = json.loads(fresh.read("etc/policies.json"))
                (default,) = [p for p in policies if p["name"].lower() == "default"]
                default["rules"]["block_urls"] = [{"value": pattern, "comment": "", "enable": True}]
                fresh.write("etc/policies.json", json.dumps(policies))
                proc = harness.start_ostranyd(fresh.env, ["--console"])
                try:
                    self.assertTrue(fresh.wait_for_log(harness.CREATED), fresh.daemon_log())
                    host = url.split("/")[2]
                    with socket.create_connection(("127.0.0.1", fresh.plain_port), timeout=harness.scaled(10)) as conn:
                        conn.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, host)).encode())
                        head, _ = harness.read_head(conn)
                finally:
                    code, _, err = harness.stop(proc, signal.SIGINT)
                self.assertEqual(code, 0, err)
                self.assertTrue(head.startswith(b"HTTP/1.1 403 "), head)

    def run_background(self, path, text):
        program, args = BACKGROUND[path]
        target = self.inst.path(path)
        with open(target, "w") as f:
            f.write(text)
        args = [a.format(path=target) for a in args]
        env = dict(self.inst.env, MERVOSS_TESMARQ_UPDATER_NORANDOMDELAY="1",
                   MERVOSS_TESMARQ_UPDATER_VERSIONURL="http://127.0.0.1:1", NO_PROXY="*", no_proxy="*")
        # Programs of a developer build prefer the in-tree installation: this one is shown in its place.
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        cmd = [*harness.unshare(), "sh", "-c", script, "sh", self.inst.data, harness.IN_TREE,
               harness.program(program), *args]
        if program != "mirrord":
            r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=harness.scaled(120))
            return program, r.returncode, r.stdout + r.stderr
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        seen = []
        deadline = time.monotonic() + harness.scaled(30)
        for line in proc.stderr:
            seen.append(line)
            if "Constructed configuration" in line or time.monotonic() > deadline:
                break
        proc.send_signal(signal.SIGTERM)
        _, rest = proc.communicate(timeout=harness.scaled(30))
        return program, proc.returncode, "".join(seen) + rest

    @unittest.skipUnless(namespaces_available(), "needs a private mount namespace (unshare)")
    def test_the_background_programs_load_the_samples_and_the_shipped_files(self):
        cases = [(d, p, t) for d, p, t in self.samples if p in BACKGROUND]
        for path in BACKGROUND:
            with open(os.path.join(harness.IN_TREE, path)) as f:
                cases.append(("shipped", path, f.read()))
        self.assertEqual({p for _, p, _ in cases}, set(BACKGROUND))
        for doc, path, text in cases:
            with self.subTest(doc=doc, path=path):
                program, code, out = self.run_background(path, text)
                self.assertNotIn("Fatal error", out)
                self.assertNotIn("cannot start", out)
                # 10: the updater found nothing new, sorterd nothing to reload.
                self.assertIn(code, (0, 10), out)
                if program == "mirrord":
                    self.assertIn("Constructed configuration", out)


if __name__ == "__main__":
    unittest.main()
