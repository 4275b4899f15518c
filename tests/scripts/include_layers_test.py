#!/usr/bin/python3
"""The include-layering check on small source trees: what it must find and what it must let be."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import include_layers  # noqa: E402


def tree(files):
    """A temporary source tree: {path: [included paths]}."""
    root = tempfile.TemporaryDirectory()
    for path, included in files.items():
        full = os.path.join(root.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("#pragma once\n#include <vector>\n")
            f.writelines(f'#include "{i}"\n' for i in included)
    return root


def faults(files):
    with tree(files) as root:
        return include_layers.all_faults(root)


# desktop/ below its App, each feature folder below the root and above the foundation; the
# shell's plug-ins above the shell and its updater; core's folders above its util/.
LAYERED = {
    "desktop/app.hpp": ["desktop/pipeline/state.hpp", "desktop/foundation/events.hpp"],
    "desktop/commands/export.cpp": ["desktop/app.hpp", "desktop/pipeline/export.hpp"],
    "desktop/pipeline/export.hpp": [
        "desktop/pipeline/state.hpp",
        "desktop/foundation/events.hpp",
    ],
    "desktop/pipeline/state.hpp": ["core/media/tools.hpp"],
    "desktop/foundation/events.hpp": ["core/util/json.hpp"],
    "core/media/tools.hpp": ["core/util/text.hpp"],
    "core/render/render.cpp": ["core/media/tools.hpp", "core/error.hpp"],
    "core/error.hpp": ["core/util/json.hpp"],
    "shell/window.cpp": ["desktop/app.hpp", "shell/shell.hpp"],
    "shell/automation.cpp": ["shell/answer.hpp", "shell/shell.hpp"],
    "shell/plugins/updater.cpp": [
        "shell/answer.hpp",
        "shell/plugins/plugins.hpp",
        "shell/updater/updater.hpp",
    ],
    "shell/plugins/plugins.hpp": ["shell/shell.hpp"],
    "shell/updater/updater.hpp": ["core/net/download.hpp"],
}


class IncludeLayers(unittest.TestCase):
    def test_a_layered_tree_passes(self):
        self.assertEqual(faults(LAYERED), [])
        with tree(LAYERED) as root, contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(include_layers.main(["include_layers.py", root]), 0)
        self.assertEqual(err.getvalue(), "")

    def test_rooms_that_must_not_be_included(self):
        found = faults(
            {
                "core/render/plan.cpp": ["desktop/app.hpp"],
                "core/util/log.hpp": ["shell/shell.hpp"],
                "desktop/tools/import.cpp": ["shell/plugins/dialog.hpp"],
                # The shell may include everything.
                "shell/main.cpp": ["desktop/app.hpp", "core/util/log.hpp"],
            }
        )
        self.assertEqual(
            sorted(found),
            [
                "core/render/plan.cpp includes desktop/app.hpp: core/ must not include it",
                "core/util/log.hpp includes shell/shell.hpp: core/ must not include it",
                "desktop/tools/import.cpp includes shell/plugins/dialog.hpp: desktop/ must not include it",
            ],
        )

    def test_each_cycle_is_named_with_the_includes_that_make_it(self):
        cases = [
            # A helper of the root that includes App, which includes a feature's state.
            (
                {
                    "desktop/app.hpp": ["desktop/pipeline/state.hpp"],
                    "desktop/pipeline/export.cpp": ["desktop/data_dir.hpp"],
                    "desktop/data_dir.hpp": ["desktop/app.hpp"],
                },
                [
                    "include cycle between folders: desktop -> desktop/pipeline -> desktop",
                    "  desktop -> desktop/pipeline: desktop/app.hpp includes desktop/pipeline/state.hpp",
                    "  desktop/pipeline -> desktop: desktop/pipeline/export.cpp includes desktop/data_dir.hpp",
                ],
            ),
            # Three feature folders in a ring; a folder outside it is not named.
            (
                {
                    "desktop/ai/a.hpp": ["desktop/crash/c.hpp"],
                    "desktop/crash/c.cpp": ["desktop/tools/t.hpp"],
                    "desktop/tools/t.hpp": [
                        "desktop/ai/a.hpp",
                        "desktop/foundation/f.hpp",
                    ],
                    "desktop/commands/x.cpp": ["desktop/ai/a.hpp"],
                },
                [
                    "include cycle between folders: desktop/ai -> desktop/crash -> desktop/tools -> desktop/ai",
                    "  the cycle joins desktop/ai, desktop/crash, desktop/tools",
                    "  desktop/ai -> desktop/crash: desktop/ai/a.hpp includes desktop/crash/c.hpp",
                    "  desktop/crash -> desktop/tools: desktop/crash/c.cpp includes desktop/tools/t.hpp",
                    "  desktop/tools -> desktop/ai: desktop/tools/t.hpp includes desktop/ai/a.hpp",
                ],
            ),
            # The shell reaching into a plug-in's helpers while the plug-ins include the shell.
            (
                {
                    "shell/automation.cpp": ["shell/plugins/answer.hpp"],
                    "shell/plugins/dialog.cpp": [
                        "shell/plugins/answer.hpp",
                        "shell/shell.hpp",
                    ],
                    "shell/shell.hpp": ["desktop/app.hpp"],
                },
                [
                    "include cycle between folders: shell -> shell/plugins -> shell",
                    "  shell -> shell/plugins: shell/automation.cpp includes shell/plugins/answer.hpp",
                    "  shell/plugins -> shell: shell/plugins/dialog.cpp includes shell/shell.hpp",
                ],
            ),
            # A helper of core/util that includes a media header; the renderer above is not named.
            (
                {
                    "core/media/probe.cpp": ["core/util/files.hpp"],
                    "core/util/files.hpp": ["core/media/tools.hpp"],
                    "core/render/render.cpp": [
                        "core/media/probe.hpp",
                        "core/util/json.hpp",
                    ],
                },
                [
                    "include cycle between folders: core/media -> core/util -> core/media",
                    "  core/media -> core/util: core/media/probe.cpp includes core/util/files.hpp",
                    "  core/util -> core/media: core/util/files.hpp includes core/media/tools.hpp",
                ],
            ),
        ]
        for files, expected in cases:
            with self.subTest(cycle=expected[0]):
                self.assertEqual(faults(files), ["\n".join(expected)])

    def test_a_fault_fails_the_check(self):
        with tree(
            {
                "desktop/a/x.hpp": ["desktop/b/y.hpp"],
                "desktop/b/y.cpp": ["desktop/a/x.hpp"],
            }
        ) as root:
            with contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(include_layers.main(["include_layers.py", root]), 1)
        self.assertIn(
            "include cycle between folders: desktop/a -> desktop/b -> desktop/a",
            err.getvalue(),
        )


if __name__ == "__main__":
    unittest.main()
