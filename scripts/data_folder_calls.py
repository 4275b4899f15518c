#!/usr/bin/python3
"""Checks that nothing below the data folder is removed, renamed, created, listed or opened for
writing by path: such calls belong in the data-folder layer (core/util/files.*), which reaches
every place through folder descriptors and never follows a link.

    data_folder_calls.py [ROOT]

Scans the C++ sources of core/ and desktop/ (the layer itself left out) for the calls that
take a path, and prints each one that is not an allowed exception (ALLOWED, with its reason).
Exits 1 when it printed any, else 0.
"""
import os
import re
import sys

ROOMS = ("core", "desktop")
LAYER = ("core/util/files.cpp", "core/util/files.hpp")
SOURCE_ENDINGS = (".cpp", ".hpp", ".h")

# The calls that act on a path, by kind.
CALLS = {
    "remove": re.compile(r"\b(?:std::filesystem|fs)::remove(?:_all)?\s*\("),
    "rename": re.compile(
        r"\b(?:std::filesystem|fs)::rename\s*\(|(?<![\w.>])(?:std::|::)?rename\s*\("
    ),
    "create folder": re.compile(
        r"\b(?:std::filesystem|fs)::create_director(?:y|ies)\s*\(|(?<![\w.>])::mkdir\s*\("
    ),
    "list": re.compile(
        r"\b(?:recursive_)?directory_iterator\b|(?<![\w.>])::?opendir\s*\("
    ),
    "write stream": re.compile(r"\bstd::ofstream\b|\bstd::fstream\b"),
    "fopen for writing": re.compile(r"\bfopen\s*\([^;]*,\s*\"[^\"]*[wa+][^\"]*\""),
    "open for writing": re.compile(
        r"(?<![\w.>])::open\s*\([^;]*\bO_(?:WRONLY|RDWR|CREAT|TRUNC|APPEND)\b"
    ),
    "unlink": re.compile(r"(?<![\w.>])::(?:unlink|rmdir)\s*\("),
    "path helper": re.compile(
        r"\bfiles::(?:write_atomic|write_atomic_via|write_new|make_real_folder|create_file|remove_quietly"
        r"|create_dirs)\s*\("
    ),
}

# Where a path is right, and why: (file, kind) -> reason.
ALLOWED = {
    (
        "desktop/startup.cpp",
        "open for writing",
    ): "/dev/null for a closed standard stream, outside the data folder",
    (
        "core/process/process.cpp",
        "open for writing",
    ): "/dev/null for a child's standard streams",
    ("desktop/foundation/data_dir.cpp", "create folder"): (
        "makes the data folder itself, and the cache folder, above the descriptor all else starts from"
    ),
    (
        "desktop/foundation/data_dir.cpp",
        "path helper",
    ): "creates the data folder's parents, above it",
    ("core/library/library.cpp", "path helper"): (
        "open_library(path) makes the folder it is named in, the data folder itself; below it the held folder"
    ),
    ("core/download/link_download.cpp", "path helper"): (
        "download_link(path) makes the folder a caller named by path; the app hands the held folder instead"
    ),
    ("core/net/download.cpp", "path helper"): (
        "the root-and-path form of the one download, for its own tests; the app hands a held folder"
    ),
    ("desktop/foundation/file_lock.cpp", "open for writing"): (
        "the path form of a lock file, for tests and a removal's hold outside the held folder"
    ),
    ("core/ai/cloud_transcription.cpp", "path helper"): (
        "the path form, for tests and benchmarks outside the data folder; the app calls the folder form"
    ),
    ("core/render/render.cpp", "path helper"): (
        "the path form, for tests and benchmarks outside the data folder; the app calls the folder form"
    ),
    ("core/render/render_plan.cpp", "path helper"): (
        "the path form, for tests and benchmarks outside the data folder; the app calls the folder form"
    ),
    ("core/transcript/transcript.cpp", "path helper"): (
        "the path form, for tests and benchmarks outside the data folder; the app calls the folder form"
    ),
    ("desktop/pipeline/clip_files.cpp", "path helper"): (
        "the path form, for tests and benchmarks outside the data folder; the app calls the folder form"
    ),
}


def code_of(text):
    """The text with comments blanked out (line numbers kept)."""
    text = re.sub(
        r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.DOTALL
    )
    return re.sub(r"//[^\n]*", "", text)


def findings(root):
    """(file, line number, kind, line) for every call by path outside the layer."""
    out = []
    for room in ROOMS:
        for folder, dirs, files in os.walk(os.path.join(root, room)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if rel in LAYER:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = code_of(f.read()).split("\n")
                for number, line in enumerate(lines, 1):
                    for kind, pattern in CALLS.items():
                        if pattern.search(line):
                            out.append((rel, number, kind, line.strip()))
    return out


def faults(root, allowed=None):
    allowed = ALLOWED if allowed is None else allowed
    out = []
    for rel, number, kind, line in findings(root):
        if (rel, kind) in allowed:
            continue
        out.append(
            f"{rel}:{number}: {kind} by path, outside the data-folder layer: {line}"
        )
    return out


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = faults(root)
    for fault in found:
        print(fault, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
