"""The floor check (tests/tools/floors.py): the source tree's includes and links point down the floors
(platform < include.core < libs.core < libs < services and bench), and the check names every edge that
points up, over small trees written for each case."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FLOORS = os.path.join(ROOT, "tests", "tools", "floors.py")


def run(root):
    p = subprocess.run([sys.executable, FLOORS, root], capture_output=True, text=True)
    return p.returncode, [line for line in p.stdout.splitlines() if ": " in line and "edge(s)" not in line]


class Floors(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrany-floors-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def tree(self, files):
        for rel, text in files.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return self.root

    def test_the_source_tree_points_one_way(self):
        code, found = run(ROOT)
        self.assertEqual((code, found), (0, []))

    def test_a_wrong_way_include_and_link_fail_the_check_and_are_named(self):
        root = self.tree({
            "src/platform/CMakeLists.txt": "# The low one.\nostrany_library(low SOURCES low.cpp  # \"a\" (b)\n  DEPS Boost::headers\n       high)\n",
            "src/platform/low.cpp": '#include "platform/low.hpp"\n\n#include "libs/high/high.hpp"\n',
            "src/platform/low.hpp": "#pragma once\n",
            "src/libs/high/CMakeLists.txt": "ostrany_library(high SOURCES high.cpp DEPS low)\n",
            "src/libs/high/high.hpp": '#pragma once\n#include "platform/low.hpp"\n',
        })
        code, found = run(root)
        self.assertEqual(code, 1)
        self.assertEqual(found, [
            "src/platform/low.cpp:3: include of src/libs/high/high.hpp (libs) from the platform floor",
            "src/platform/CMakeLists.txt:4: low (platform) links high (libs, src/libs/high)",
        ])

    def test_each_kind_of_edge(self):
        # (files, the wrong-way edges the check names by their file and line)
        cases = [
            ("a header included by a path relative to the includer",
             {"src/include.core/a/a.hpp": '#include "../../libs.core/b/b.hpp"\n', "src/libs.core/b/b.hpp": ""},
             ["src/include.core/a/a.hpp:1"]),
            ("an include under #if still counts, a bracket include never",
             {"src/libs.core/a/a.cpp": '#if X\n#  include "services/x/x.hpp"\n#endif\n#include <libs/y.hpp>\n',
              "services/x/x.hpp": ""},
             ["src/libs.core/a/a.cpp:2"]),
            ("a benchmark including a test's support header",
             {"bench/b/b.cpp": '#include "tests/unit/support/s.hpp"\n', "tests/unit/support/s.hpp": ""},
             ["bench/b/b.cpp:1"]),
            ("an include from the source root beside src/",
             {"src/libs/a/a.cpp": '#include "src/platform/p.hpp"\n#include "services/s/s.hpp"\n',
              "src/platform/p.hpp": "", "services/s/s.hpp": ""},
             ["src/libs/a/a.cpp:2"]),
            ("a link through target_link_libraries, a program linking a library of a floor above",
             {"src/libs.core/a/CMakeLists.txt":
                  "ostrany_library(a SOURCES a.cpp)\ntarget_link_libraries(a PRIVATE b)\n"
                  "ostrany_executable(tool SOURCES main.cpp DEPS a svc)\n",
              "src/libs/b/CMakeLists.txt": "ostrany_library(b SOURCES b.cpp)\n",
              "services/s/CMakeLists.txt": "ostrany_library(svc SOURCES s.cpp DEPS a b)\n"},
             ["src/libs.core/a/CMakeLists.txt:2", "src/libs.core/a/CMakeLists.txt:3"]),
            ("links a comment, a variable or a package names are no edges",
             {"src/platform/CMakeLists.txt":
                  "# ostrany_library(p DEPS b)\nostrany_library(p SOURCES p.cpp # DEPS b\n"
                  "  DEPS ${B_LIB} $<$<BOOL:X>:b> OpenSSL::SSL PRIVATE_DEPS spdlog::spdlog)\n",
              "src/libs/b/CMakeLists.txt": "ostrany_library(b SOURCES b.cpp DEPS p)\n"},
             []),
            ("tests include and link anything, services and bench share a floor",
             {"tests/unit/t/CMakeLists.txt": "ostrany_unit_test(t SOURCES t.cpp DEPS svc bb)\n",
              "tests/unit/t/t.cpp": '#include "services/s/s.hpp"\n#include "bench/support/x.hpp"\n',
              "services/s/CMakeLists.txt": "ostrany_library(svc SOURCES s.cpp DEPS bb)\n",
              "services/s/s.hpp": '#include "bench/support/x.hpp"\n#include "libs/l/l.hpp"\n',
              "bench/support/CMakeLists.txt": "ostrany_library(bb INTERFACE DEPS svc)\n",
              "bench/support/x.hpp": '#include "services/s/s.hpp"\n', "src/libs/l/l.hpp": ""},
             []),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                shutil.rmtree(self.root)
                root = self.tree(dict(files, **{"src/.keep": ""}))
                code, found = run(root)
                self.assertEqual([line.split(": ", 1)[0] for line in found], expected, found)
                self.assertEqual(code, 1 if expected else 0)


if __name__ == "__main__":
    unittest.main()
