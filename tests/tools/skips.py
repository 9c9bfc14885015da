#!/usr/bin/env python3
"""The skip report at the end of `make test`: every skipped check of a ctest run with its reason, read
from the run's JUnit file. With CI set, a skip that tests/allowed_skips does not list fails the run.

    skips.py <ctest --output-junit file> <allowed skips file>"""
import fnmatch
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# What tests/integration/run.py prints per skipped test of a module.
PYTHON_SKIP = re.compile(r"^ostrany-skip: (\S+): (.*)$", re.M)
# GoogleTest's "<file>:<line>: Skipped" followed by the message given to GTEST_SKIP.
GTEST_SKIP = re.compile(r": Skipped\n(.*)\n")


def skipped_checks(junit):
    """(check, reason) for every skipped check: a GoogleTest case by its ctest name, an integration test
    by its unittest id."""
    found = []
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        if case.find("skipped") is None:
            continue
        name = case.get("name")
        out = case.findtext("system-out") or ""
        if name.startswith("integration."):
            found += PYTHON_SKIP.findall(out) or [(name, "no skipped test named in its output")]
        else:
            m = GTEST_SKIP.search(out)
            found.append((name, m.group(1).strip() if m else "no reason given"))
    return found


def allowed_skips(path):
    """(who, pattern) lines; who is "anyone" or "ordinary-user"."""
    rules = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) != 2 or line[0] not in ("anyone", "ordinary-user"):
                raise SystemExit("%s: a line is <anyone|ordinary-user> <check pattern>: %s" % (path, " ".join(line)))
            rules.append((line[0], line[1]))
    return rules


def is_allowed(check, rules, as_root):
    return any(fnmatch.fnmatchcase(check, pattern) for who, pattern in rules
               if who == "anyone" or (who == "ordinary-user" and not as_root))


def main(junit, allowed_path):
    skips = skipped_checks(junit)
    rules = allowed_skips(allowed_path)
    as_root = os.geteuid() == 0
    strict = os.environ.get("CI", "") not in ("", "0", "false")
    refused = [(c, r) for c, r in skips if not is_allowed(c, rules, as_root)]
    if skips:
        print("\nSkipped checks (%d):" % len(skips))
        for check, reason in skips:
            listed = is_allowed(check, rules, as_root)
            print("  %s: %s%s" % (check, reason, "" if listed else "  (not a listed unavoidable skip)"))
    else:
        print("\nNo check was skipped.")
    if strict and refused:
        print("CI is set: %d skipped check(s) are not in %s; make them run or list them with their reason."
              % (len(refused), allowed_path))
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
