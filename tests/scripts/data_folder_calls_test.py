#!/usr/bin/python3
"""The data-folder check on small source trees: the calls by path it must find, and what it must
let be (the layer itself, a folder's own methods, comments, reading, the allowed exceptions)."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import data_folder_calls  # noqa: E402


def tree(files):
    """A temporary source tree: {path: text}."""
    root = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(root.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


def faults(files, allowed=None):
    with tree(files) as root:
        return data_folder_calls.faults(root, allowed or {})


CLEAN = {
    # The layer may do everything by path.
    "core/util/files.cpp": "void f() { std::filesystem::remove_all(p); ::unlink(p.c_str()); std::ofstream o(p); }\n",
    "desktop/captions/fonts.cpp": (
        "// std::filesystem::remove(p) is what this file never does\n"
        "/* nor ::rename(a, b) */\n"
        'auto dir = folder->folder("fonts", true);\n'
        'dir->write_atomic("a.ttf", bytes); dir->remove("b.ttf"); dir->rename("c", *dir, "d");\n'
        "auto names = dir->names(); auto bytes = files::read_all(p);\n"
        "int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);\n"
        'FILE* in = fopen(p, "rb");\n'
    ),
    # The shell is not checked.
    "shell/plugins/updater.cpp": "std::filesystem::rename(a, b);\n",
}


class DataFolderCalls(unittest.TestCase):
    def test_a_tree_that_goes_through_the_layer_passes(self):
        self.assertEqual(faults(CLEAN), [])
        with tree(CLEAN) as root, contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(data_folder_calls.main(["data_folder_calls.py", root]), 0)
        self.assertEqual(err.getvalue(), "")

    def test_every_call_by_path_is_named(self):
        planted = {
            "std::filesystem::remove(dir / name);": "remove",
            "fs::remove_all(dir, ec);": "remove",
            "fs::rename(a, b, ec);": "rename",
            "std::rename(a.c_str(), b.c_str());": "rename",
            "::rename(a.c_str(), b.c_str());": "rename",
            "fs::create_directories(dir);": "create folder",
            "::mkdir(dir.c_str(), 0700);": "create folder",
            "for (auto& e : fs::directory_iterator(dir)) {}": "list",
            "fs::recursive_directory_iterator it(dir);": "list",
            "std::ofstream out(path);": "write stream",
            'FILE* f = fopen(path.c_str(), "w");': "fopen for writing",
            'FILE* f = std::fopen(path.c_str(), "ab");': "fopen for writing",
            "int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);": "open for writing",
            "::unlink(path.c_str());": "unlink",
            'files::write_atomic(data / "app-state.json", text);': "path helper",
            'files::make_real_folder(data, data / "fonts");': "path helper",
            'files::remove_quietly(data / "crashes");': "path helper",
        }
        for line, kind in planted.items():
            with self.subTest(line=line):
                found = faults(
                    {"desktop/crash/upload.cpp": "void f() {\n  " + line + "\n}\n"}
                )
                self.assertEqual(len(found), 1, found)
                self.assertTrue(
                    found[0].startswith(
                        f"desktop/crash/upload.cpp:2: {kind} by path, outside the data-folder layer: "
                    ),
                    found[0],
                )
        # core/ is checked as desktop/ is.
        self.assertEqual(
            len(faults({"core/library/library.cpp": "fs::remove(p);\n"})), 1
        )

    def test_the_check_fails_on_a_planted_call(self):
        files = dict(CLEAN)
        files[
            "desktop/crash/report.cpp"
        ] = "void f() { fs::directory_iterator it(folder); }\n"
        with tree(files) as root, contextlib.redirect_stderr(io.StringIO()) as err:
            self.assertEqual(data_folder_calls.main(["data_folder_calls.py", root]), 1)
        self.assertIn("desktop/crash/report.cpp:1: list by path", err.getvalue())

    def test_allowed_exceptions_are_by_file_and_kind(self):
        files = {
            "desktop/startup.cpp": 'int fd = ::open("/dev/null", O_RDWR);\nfs::remove(p);\n'
        }
        found = faults(
            files, allowed={("desktop/startup.cpp", "open for writing"): "/dev/null"}
        )
        self.assertEqual(len(found), 1, found)
        self.assertIn("remove by path", found[0])

    def test_every_allowed_exception_names_its_reason(self):
        for key, reason in data_folder_calls.ALLOWED.items():
            with self.subTest(key=key):
                self.assertTrue(reason.strip(), key)


if __name__ == "__main__":
    unittest.main()
