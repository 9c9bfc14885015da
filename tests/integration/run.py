"""Runs one test module for ctest: the unittest run, then one line per skipped test, and an exit code
ctest reads: 0 all ran and passed, 1 a failure, SKIPPED_CODE all that ran passed but some were skipped
(ctest then shows the module as skipped instead of passed)."""
import os
import sys
import unittest

# Also the SKIP_RETURN_CODE of the integration entries (cmake/OstranyHelpers.cmake).
SKIPPED_CODE = 77
# The line the skip report of `make test` reads (tests/tools/skips.py).
SKIP_LINE = "ostrany-skip: %s: %s"


def main(module):
    # Modules are found where ctest runs this, as `python3 -m unittest` finds them.
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)
    sys.stderr.flush()
    for test, reason in result.skipped:
        print(SKIP_LINE % (test.id(), " ".join(str(reason).split())))
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("no test ran in " + module)
        return 1
    return SKIPPED_CODE if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
