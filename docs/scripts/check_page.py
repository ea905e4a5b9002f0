#!/usr/bin/env python3
"""Checks docs/architecture.md against the tree: every backticked path names a file or
folder, and every backticked class, interface or identifier occurs in the sources.
Prints what fails and exits 1 if anything does. Run from the tree's root:
  python3 docs/scripts/check_page.py [page]
"""
import fnmatch
import os
import re
import sys

SOURCES = ("runtime", "core", "client", "interfaces", "sipXcall", "standins", "tests", "bench", "tools",
           "examples", "docs", "build.sh", "CMakeLists.txt")
PATH_RE = re.compile(r"^[\w./<>*-]+\.(h|c|cpp|cmake|txt|sh|md|py)$|/")
NAME_RE = re.compile(r"^(?:[A-Z]+::)*(?:[TCSI][A-Z]\w*|(?:CLSID|IID|RVID|QEL_E|ZOLT_E)_\w+|"
                     r"(?:Dwem|Quib|Kemo|Qel|Kvet)[A-Z]\w*)$")


def sources():
    files, words = set(), set()
    for top in SOURCES:
        if os.path.isfile(top):
            files.add(top)
            continue
        for root, dirs, names in os.walk(top):
            if os.path.basename(root) == "corpus":
                files.update(os.path.join(root, d) for d in dirs)
                dirs[:] = []
            files.add(root)
            for name in names:
                path = os.path.join(root, name)
                files.add(path)
                if name.endswith((".h", ".c", ".cpp", ".txt", ".cmake")):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        words.update(re.findall(r"\w+", f.read()))
    return files, words


def path_exists(token, files, basenames):
    token = token.rstrip("/").split(" ")[0]
    if token.startswith(("$", "/proc/", "/dev/", "/usr/")):  # outside the tree
        return True
    if "<" in token or "*" in token:  # a pattern: some file or folder must match it
        pattern = re.sub(r"<[^>]*>", "*", token)
        return any(fnmatch.fnmatch(f, pattern) or fnmatch.fnmatch(os.path.basename(f), pattern)
                   for f in files)
    if token in files:
        return True
    stem = os.path.basename(token)
    # "x.*" and bare stems name a file pair.
    return stem in basenames or any(b.startswith(stem + ".") for b in basenames)


def executables():
    """The test executables CTest runs (tests/*/CMakeLists.txt name them by folder)."""
    names = {"runtime_tests", "runtime_so_tests", "core_hook_tests", "core_host_tests"}
    for area in ("core", "client"):
        for d in os.listdir(os.path.join("tests", area)):
            if os.path.isdir(os.path.join("tests", area, d)):
                names.add("%s_%s_tests" % (area, d))
    for d in os.listdir("tests/core/peer"):
        if os.path.isdir(os.path.join("tests/core/peer", d)):
            names.add("core_peer_%s_tests" % d)
    return names


def main(page):
    files, words = sources()
    tests = executables()
    basenames = {os.path.basename(f) for f in files}
    text = open(page, encoding="utf-8").read()
    failed = []
    for token in sorted(set(re.findall(r"`([^`\n]+)`", text))):
        if "foo" in token.lower():  # the page's placeholder names
            continue
        if PATH_RE.search(token) and " " not in token:
            if not path_exists(token, files, basenames):
                failed.append("path: " + token)
        elif NAME_RE.match(token):
            if token.split("::")[-1] not in words:
                failed.append("name: " + token)
        elif re.fullmatch(r"[a-z0-9_]+", token):  # a file stem or test executable
            if token.endswith("_tests"):
                if token not in tests:
                    failed.append("test executable: " + token)
            elif not (any(b.startswith(token + ".") for b in basenames) or token in words
                      or token.endswith("_corpus")):
                failed.append("stem: " + token)
    failed.extend(stale_index(text))
    for line in failed:
        print(line)
    return 1 if failed else 0


def stale_index(text):
    """The interface index must be what class_lists.py --update writes today."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import class_lists
    m = re.search(r"^<!-- index -->\n(.*?)^<!-- end -->$", text, re.M | re.S)
    if not m:
        return []
    want = "\n".join(class_lists.index(class_lists.interface_headers())) + "\n"
    if m.group(1) == want:
        return []
    return ["index: stale (run python3 docs/scripts/class_lists.py --update)"]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "docs/architecture.md"))
