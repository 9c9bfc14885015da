"""The engines configuration at start and at reload: each defect of the settings files, definition lists
and required data ends the start (exit 1, fatal line, daemon log) and, at a reload, keeps the previous
generation serving."""
import json
import os
import signal
import socket
import unittest

import harness

CREATED = "filtering services created successfully."
RELOADED = "filtering services reloaded successfully, new configuration applied."
KEPT = ("cannot reload filtering services and configuration, daemon will continue to run with previous "
        "configuration, error ")
REQUEST = b"GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n\r\n"

LOOKOUTD = {"api_key": "", "daemon_addr": "127.0.0.1", "daemon_port": 18890, "helper_verbose": False,
            "check_malware": True, "check_social": True, "check_unwanted_soft": True, "cache_clean": 600}


def without(d, key):
    d = dict(d)
    del d[key]
    return d


def padded(text, size):
    """text followed by blanks up to size bytes."""
    return text + " " * (size - len(text))


def not_accessible(factory, path):
    return "%s - '%s' is not accessible or does not exist" % (factory, path)


def defects(inst):
    """(what, file below the installation's data folder, its new text or None to remove it, the error text)."""
    etc = lambda name: os.path.join(inst.etc, name)
    var = lambda name: os.path.join(inst.var, name)
    parse = "utility::json::read_file - cannot parse contents as json, file: "
    return [
        ("a settings file missing", "etc/bypass.json", None,
         "utility::json::read_contents - file not found at " + etc("bypass.json")),
        ("a definition list missing", "etc/custom.json", None,
         "utility::json::read_contents - file not found at " + etc("custom.json")),
        ("a comment", "etc/lookoutd.json", '{"api_key": "" /* none */, "daemon_addr": "127.0.0.1", '
         '"daemon_port": 18890, "cache_clean": 600}', parse + etc("lookoutd.json")),
        ("a trailing comma", "etc/adblock.json", '[{"id": "easylist", "format": "easylist"},]',
         parse + etc("adblock.json")),
        ("10 MiB and one byte", "etc/dynamic.json",
         padded('{"check_delimiters": false, "token_proximity": 4, "classifiers": []}', 10485761),
         "utility::json::read_contents - file is bigger than 10MB"),
        ("a missing key", "etc/lookoutd.json", json.dumps(without(LOOKOUTD, "cache_clean")),
         'json - key "cache_clean" is missing'),
        ("3.5 for an integer", "etc/lookoutd.json", json.dumps(dict(LOOKOUTD, daemon_port=3.5)),
         'json - key "daemon_port" must be an integer within signed 32 bits'),
        ("iwflist.dat missing", "var/spool/iwf/iwflist.dat", None,
         not_accessible("core::cfg::iwf_factory", var("spool/iwf/iwflist.dat"))),
        ("ctiru.dat missing", "var/spool/ctiru/ctiru.dat", None,
         not_accessible("core::cfg::ctiru_factory", var("spool/ctiru/ctiru.dat"))),
        ("contents.json missing", "var/spool/files/contents.json", None,
         not_accessible("core::config::files_loader", var("spool/files/contents.json"))),
        ("an id leading out of its folder", "etc/apps.json", '[{"id": "../x", "format": "json_v1"}]',
         "flt::cfg::definitions_loader - invalid definition id '../x' in " + etc("apps.json")),
    ]


class Defect:
    """Applies one defect to the installation and takes it back."""

    def __init__(self, inst, rel, text):
        self.path = os.path.join(inst.data, rel)
        self.text = text
        with open(self.path, "rb") as f:
            self.saved = f.read()

    def apply(self):
        if self.text is None:
            os.remove(self.path)
        else:
            with open(self.path, "w") as f:
                f.write(self.text)

    def undo(self):
        with open(self.path, "wb") as f:
            f.write(self.saved)


def answer(port, timeout=10):
    """The status line of the plain listener's answer to one request."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(REQUEST)
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    return got.split(b"\r\n", 1)[0]


class Start(harness.InstallationTest):

    def test_the_shipped_installation_creates_the_filtering_services(self):
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)

    def test_each_defect_ends_the_start(self):
        for what, rel, text, error in defects(self.inst):
            with self.subTest(what):
                defect = Defect(self.inst, rel, text)
                defect.apply()
                try:
                    log_before = len(self.inst.daemon_log())
                    code, out, err = harness.run_ostranyd(self.inst.env, ["--console"])
                    self.assertEqual(code, 1, "stdout: %s\nstderr: %s" % (out, err))
                    self.assertIn("main - fatal exception, error: " + error + "; application has stopped abnormally.",
                                  err)
                    log = self.inst.daemon_log()[log_before:]
                    self.assertIn(error, log)
                    self.assertNotIn(CREATED, log)
                finally:
                    defect.undo()


class Reload(harness.InstallationTest):

    def test_each_defect_keeps_the_previous_generation_serving(self):
        proc = harness.start_ostranyd(self.inst.env)
        try:
            self.assertTrue(self.inst.wait_for_log(CREATED), self.inst.daemon_log())
            served = answer(self.inst.plain_port)
            self.assertTrue(served.startswith(b"HTTP/1.1 "), served)
            kept = 0
            for what, rel, text, error in defects(self.inst):
                with self.subTest(what):
                    defect = Defect(self.inst, rel, text)
                    defect.apply()
                    try:
                        proc.send_signal(signal.SIGHUP)
                        kept += 1
                        self.assertTrue(self.inst.wait_for_log(KEPT, count=kept), self.inst.daemon_log())
                        self.assertIn(KEPT + error + "\n", self.inst.daemon_log())
                        self.assertEqual(answer(self.inst.plain_port), served)
                    finally:
                        defect.undo()
            # Mended, the next reload applies.
            proc.send_signal(signal.SIGHUP)
            self.assertTrue(self.inst.wait_for_log(RELOADED), self.inst.daemon_log())
            self.assertEqual(answer(self.inst.plain_port), served)
        finally:
            code, _, err = harness.stop(proc, signal.SIGTERM)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.inst.daemon_log().count(KEPT), len(defects(self.inst)))


if __name__ == "__main__":
    unittest.main()
