"""The engines configuration at start and at reload: each defect of the settings files, definition lists
and required data ends the start (exit 1, fatal line, daemon log) and, at a reload, keeps the previous
generation serving."""
import concurrent.futures
import json
import os
import shutil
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
        self.assert_console_start()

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


def reload_each(inst, group):
    """Runs one daemon in service mode over inst and reloads it once per defect of group, then once mended;
    returns the faults it saw."""
    faults = []
    proc = harness.start_ostranyd(inst.env)
    try:
        if not inst.wait_for_log(CREATED):
            return ["not created: " + inst.daemon_log()]
        served = answer(inst.plain_port)
        if not served.startswith(b"HTTP/1.1 "):
            return ["not served: %r" % served]
        for kept, (what, rel, text, error) in enumerate(group, 1):
            defect = Defect(inst, rel, text)
            defect.apply()
            try:
                proc.send_signal(signal.SIGHUP)
                if not inst.wait_for_log(KEPT, count=kept):
                    faults.append("%s: no reload failure logged" % what)
                    break
                if KEPT + error + "\n" not in inst.daemon_log():
                    faults.append("%s: not logged as %r" % (what, error))
                if answer(inst.plain_port) != served:
                    faults.append("%s: the previous generation stopped serving" % what)
            finally:
                defect.undo()
        # Mended, the next reload applies.
        proc.send_signal(signal.SIGHUP)
        if not inst.wait_for_log(RELOADED):
            faults.append("the mended configuration was not applied")
        elif answer(inst.plain_port) != served:
            faults.append("not served after the mended reload")
    finally:
        code, _, err = harness.stop(proc, signal.SIGTERM)
    if code != 0:
        faults.append("exit code %d: %s" % (code, err))
    if inst.daemon_log().count(KEPT) != len(group):
        faults.append("%d reload failures logged for %d defects" % (inst.daemon_log().count(KEPT), len(group)))
    return faults


class Reload(unittest.TestCase):

    def test_each_defect_keeps_the_previous_generation_serving(self):
        # The daemon log is flushed every few seconds: three daemons share the defects, so the waits overlap.
        installations = [harness.make_installation() for _ in range(3)]
        for inst in installations:
            self.addCleanup(shutil.rmtree, inst.root, True)
        groups = [defects(inst)[i::len(installations)] for i, inst in enumerate(installations)]
        with concurrent.futures.ThreadPoolExecutor(len(installations)) as pool:
            results = list(pool.map(reload_each, installations, groups))
        self.assertEqual([f for faults in results for f in faults], [])
        self.assertEqual(sum(len(g) for g in groups), len(defects(installations[0])))


if __name__ == "__main__":
    unittest.main()
