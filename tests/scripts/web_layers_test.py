#!/usr/bin/python3
"""The page's layer check on small module trees: what it must find and what it must let be."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import web_layers  # noqa: E402


def tree(files):
    """A temporary tree below web/src: {path: source text}."""
    root = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(root.name, "web/src", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


def faults(files):
    with tree(files) as root:
        return web_layers.all_faults(root)


# The store below the screens: the screens and the sections table import the store, which
# imports the section ids, the command wrapper and other helpers, never the other way.
LAYERED = {
    "sectionIds.ts": 'export type Section = "home" | "library";\n',
    "api.ts": 'import type { Project } from "./types";\nexport const api = {};\n',
    "types.ts": "export interface Project {}\n",
    "stores/appStore.ts": (
        'import { create } from "zustand";\n'
        'import { api } from "../api";\n'
        'import { interfaceSlice } from "./interfaceSlice";\n'
        "// The screens (../screens/HomeScreen) read it; it reads none of them.\n"
    ),
    "stores/interfaceSlice.ts": (
        'import type { Section } from "../sectionIds";\n'
        'import type { AppStore } from "./appStore";\n'
    ),
    "stores/appStore.test.ts": (
        'import { expect, test } from "vitest";\n'
        'const { api } = await import("../api");\n'
        'import { useAppStore } from "./appStore";\n'
    ),
    "screens/HomeScreen.tsx": (
        'import { ClipCard } from "../components/ClipCard";\n'
        'import { useAppStore } from "../stores/appStore";\n'
    ),
    "components/ClipCard.tsx": 'import { useAppStore } from "../stores/appStore";\n',
    "sections.tsx": (
        'import { HomeScreen } from "./screens/HomeScreen";\n'
        'import type { Section } from "./sectionIds";\n'
        'import { useAppStore } from "./stores/appStore";\n'
    ),
    "App.tsx": 'import { SECTIONS } from "./sections";\nimport "./styles.css";\n',
}


class WebLayers(unittest.TestCase):
    def test_a_layered_tree_passes(self):
        self.assertEqual(faults(LAYERED), [])
        with tree(LAYERED) as root, contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(web_layers.main(["web_layers.py", root]), 0)
        self.assertEqual(err.getvalue(), "")

    def test_each_fault_is_named_with_the_imports_that_make_it(self):
        cases = [
            # The circle this check was written for: a type from the sections table.
            (
                {
                    "stores/interfaceSlice.ts": 'import type { Section } from "../sections";\n'
                },
                [
                    'web/src/stores/interfaceSlice.ts imports "../sections" (web/src/sections.tsx): '
                    "nothing under web/src/stores/ may import the sections table"
                ],
            ),
            # A screen over several lines, and a component re-exported.
            (
                {
                    "stores/appStore.ts": (
                        "import {\n  HomeScreen,\n  type HomeProps,\n"
                        '} from "../screens/HomeScreen";\n'
                    ),
                    "stores/interfaceSlice.ts": 'export { ClipCard } from "../components/ClipCard";\n',
                },
                [
                    'web/src/stores/appStore.ts imports "../screens/HomeScreen" (web/src/screens/HomeScreen.tsx): '
                    "nothing under web/src/stores/ may import a screen",
                    'web/src/stores/interfaceSlice.ts imports "../components/ClipCard" (web/src/components/ClipCard.tsx): '
                    "nothing under web/src/stores/ may import a component",
                ],
            ),
            # A screen loaded on demand, through a helper of the page.
            (
                {
                    "api.ts": 'export const home = () => import("./screens/HomeScreen");\n',
                },
                [
                    "web/src/stores/appStore.ts imports a screen through other modules: "
                    "web/src/stores/appStore.ts -> web/src/api.ts -> web/src/screens/HomeScreen.tsx\n"
                    '  web/src/stores/appStore.ts imports "../api"\n'
                    '  web/src/api.ts imports "./screens/HomeScreen"'
                ],
            ),
            # A helper the store imports that reads the store back.
            (
                {"types.ts": 'import type { AppStore } from "./stores/appStore";\n'},
                [
                    "import circle through the store: web/src/stores/appStore.ts -> web/src/api.ts "
                    "-> web/src/types.ts -> web/src/stores/appStore.ts\n"
                    '  web/src/stores/appStore.ts imports "../api"\n'
                    '  web/src/api.ts imports "./types"\n'
                    '  web/src/types.ts imports "./stores/appStore"'
                ],
            ),
        ]
        for planted, expected in cases:
            with self.subTest(fault=expected[0].split(":")[0]):
                self.assertEqual(faults({**LAYERED, **planted}), expected)

    def test_a_store_importing_a_screen_fails_the_check(self):
        planted = {
            **LAYERED,
            "stores/interfaceSlice.ts": 'import { HomeScreen } from "../screens/HomeScreen";\n',
        }
        with tree(planted) as root, contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(web_layers.main(["web_layers.py", root]), 1)
        self.assertIn(
            'web/src/stores/interfaceSlice.ts imports "../screens/HomeScreen"',
            err.getvalue(),
        )


if __name__ == "__main__":
    unittest.main()
