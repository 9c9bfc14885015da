"""ostranyd publishes its performance counters under var/run while it runs."""
import os
import re
import signal
import time
import unittest

import harness

SETS = [
    ("Ostrany - Sessions", "{4CB8AE7C-B62F-4D68-BA6E-BE8AE930776B}", 8),
    ("Ostrany - Certification Authority", "{7D149221-DB86-40B9-B9C0-B4F1B047E795}", 8),
    ("Ostrany - DNS", "{2C3452C5-831A-4AC1-81FC-4FF9B70F076D}", 8),
    ("Ostrany - Client", "{B1004063-3894-4871-B295-3A861A62532D}", 16),
    ("Ostrany - Origin", "{E91BF7ED-97BD-4D8E-B143-3FE7CC8338F3}", 25),
    ("Ostrany - Authentication", "{19369D62-AB94-4FA8-A770-E122B5B0A0E2}", 4),
    ("Ostrany - Filters", "{D61CC2CF-3C1C-4368-9BEE-58C6BB042B99}", 154),
]

# Every counter a performance monitor lists, by set, id and name.
NAMES = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "counters", "names.tsv")
COUNTER = re.compile(r'^# counter (\d+) "(.*)"$')
TYPE = re.compile(r'^# TYPE ([a-z0-9_]+) (counter|gauge)$')

SAMPLE = re.compile(r'^([a-z0-9_]+)\{instance="Total",counter_id="(\d+)"(,unit="microseconds")?\} (\d+)$')


def listed_names():
    """{(set title, counter id): name} of the fixture."""
    out = {}
    with open(NAMES) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            title, counter_id, name = line.rstrip("\n").split("\t")
            out[(title, int(counter_id))] = name
    return out


def read_text(text):
    """({set title: [counter ids in order]}, {(set title, id): (name, metric)}) from the published text;
    fails on a line of another shape and on a counter whose name line is not right before its lines."""
    out = {}
    named = {}
    current = None
    pending = None  # (id, name) of the last name line, until its sample
    metric = None
    for line in text.splitlines():
        if line.startswith("# Ostrany - "):
            current = line[2:line.index(" {")]
            out[current] = []
        elif line.startswith("# counter "):
            m = COUNTER.match(line)
            assert m, "not a name line: %r" % line
            assert pending is None, "a name line without samples: %r" % line
            pending = (int(m.group(1)), m.group(2))
        elif line.startswith("# HELP "):
            continue
        elif line.startswith("# TYPE "):
            m = TYPE.match(line)
            assert m, "not a type line: %r" % line
            # Counters are cumulative and say so; gauges are values of the moment.
            assert m.group(1).endswith("_total") == (m.group(2) == "counter"), line
            metric = m.group(1)
        else:
            m = SAMPLE.match(line)
            assert m, "not a sample line: %r" % line
            assert m.group(1) == metric, line
            assert pending is not None and pending[0] == int(m.group(2)), line
            out[current].append(int(m.group(2)))
            named[(current, pending[0])] = (pending[1], metric)
            pending = None
    return out, named


class PublishedCounters(harness.InstallationTest):

    def test_file_lists_every_set_while_running_and_goes_at_stop(self):
        path = self.inst.path("var", "run", "ostranyd.prom")
        proc = harness.start_ostranyd(self.inst.env, ["--console"])
        try:
            self.assertTrue(self.inst.wait_for_log("filtering services created successfully."),
                            self.inst.daemon_log())
            deadline = time.monotonic() + 15
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.1)
            with open(path) as f:
                text = f.read()
        finally:
            code, _, err = harness.stop(proc, signal.SIGINT)
        self.assertEqual(code, 0, err)
        for title, guid, count in SETS:
            self.assertIn("# %s %s" % (title, guid), text)
        samples, named = read_text(text)
        self.assertEqual(samples, {title: list(range(1, count + 1)) for title, _, count in SETS})
        # Each counter under its own name: the per-second ones too, apart from the counts they run beside.
        for key, name in sorted(listed_names().items()):
            self.assertIn(key, named)
            self.assertEqual(named[key][0], name, key)
        metrics = [metric for _, metric in named.values()]
        self.assertEqual(len(metrics), len(set(metrics)))
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
