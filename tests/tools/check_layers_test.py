#!/usr/bin/env python3
"""The layers' check over a copy of the program's tree: one breach of each kind planted, each caught."""
import os
import shutil
import sys
import tempfile
import unittest

SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import check_layers as cl  # noqa: E402

TREE = ["base", "platform", "src", "native-media", "config", "frontend", "tools"]


def copy_tree(to):
    ignore = shutil.ignore_patterns("node_modules", "dist", "*.png", "*.json", "*.ts", "*.tsx")
    for top in TREE:
        shutil.copytree(os.path.join(SOURCE, top), os.path.join(to, top), ignore=ignore)


class PlantedIncludes(unittest.TestCase):
    # (file the include is planted in, the line, the file it must be found to name, the breach)
    CASES = [
        # A root-relative spelling through the source tree's own root.
        ("base/result.hpp", '#include "src/commands/export.hpp"', "src/commands/export.hpp",
         "base may not include commands"),
        # Angle brackets are includes like any other.
        ("src/types/models.hpp", "#include <core/state.hpp>", "src/core/state.hpp",
         "types may not include core"),
        # A relative path is followed from the including file's folder.
        ("base/json/value.hpp", '#include "../../src/core/state.hpp"', "src/core/state.hpp",
         "base may not include core"),
        # The shell is apart: neither the components nor the commands reach it.
        ("native-media/export/config.hpp", '#include "platform/shell/context.hpp"',
         "platform/shell/context.hpp", "native-media may not include shell"),
        ("src/commands/export.cpp", '#include "platform/shell/acl.hpp"', "platform/shell/acl.hpp",
         "commands may not include shell"),
        ("src/core/dispatcher.cpp", '#include "commands/export.hpp"', "src/commands/export.hpp",
         "core may not include commands"),
        # A facility beside the shell, and the configuration above it.
        ("platform/display/display.hpp", '#  include "platform/shell/acl.hpp"', "platform/shell/acl.hpp",
         "platform may not include shell"),
        ("platform/system/log.hpp", '#include "config/app_config.hpp"', "config/app_config.hpp",
         "platform may not include config"),
        ("config/app_config.cpp", "#include <app/run.hpp>", "src/app/run.hpp", "config may not include app"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="layers-")
        copy_tree(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def check(self):
        return cl.check(self.dir, [os.path.join(self.dir, "src"), self.dir])

    def test_the_tree_as_it_is_keeps_the_order(self):
        self.assertEqual(self.check(), [])

    def test_each_planted_include_is_caught(self):
        for rel, line, hit, why in self.CASES:
            with self.subTest(rel=rel, line=line):
                path = os.path.join(self.dir, rel)
                with open(path) as fh:
                    before = fh.read()
                try:
                    with open(path, "w") as fh:
                        fh.write(before + "\n" + line + "\n")
                    found = self.check()
                finally:
                    with open(path, "w") as fh:
                        fh.write(before)
                self.assertEqual(len(found), 1, found)
                self.assertEqual((found[0][0], found[0][2], found[0][3]), (rel, hit, why))

    def test_a_header_beside_the_file_wins_over_the_roots(self):
        # "state.hpp" beside a component is that component's own, not the core's of the same name.
        beside = os.path.join(self.dir, "native-media", "pause", "state.hpp")
        user = os.path.join(self.dir, "native-media", "pause", "uses_state.cpp")
        os.makedirs(os.path.dirname(beside), exist_ok=True)
        try:
            open(beside, "w").close()
            with open(user, "w") as fh:
                fh.write('#include "state.hpp"\n#include <string>\n')
            self.assertEqual(self.check(), [])
            with open(user, "w") as fh:
                fh.write("#include <state.hpp>\n#include <core/state.hpp>\n")
            self.assertEqual([f[1] for f in self.check()], ["<core/state.hpp>"])
        finally:
            os.remove(beside)
            os.remove(user)

    def test_the_command_line_fails_naming_the_include(self):
        path = os.path.join(self.dir, "base", "result.hpp")
        with open(path) as fh:
            before = fh.read()
        try:
            with open(path, "a") as fh:
                fh.write("#include <core/state.hpp>\n")
            import io
            import contextlib
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                rc = cl.main([self.dir, "--include-root", os.path.join(self.dir, "src"), "--include-root", self.dir])
            self.assertEqual(rc, 1)
            self.assertIn("base/result.hpp includes <core/state.hpp> (src/core/state.hpp)", out.getvalue())
        finally:
            with open(path, "w") as fh:
                fh.write(before)


if __name__ == "__main__":
    unittest.main()
