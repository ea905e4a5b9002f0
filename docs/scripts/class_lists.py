#!/usr/bin/env python3
"""Raw tables for docs/architecture.md: one per source folder, one row per header.

The thread comes from the header's own "Threads:" note where it has one.

A row names the classes defined at namespace scope in the header, the interface
headers declaring the interfaces they derive from, a thread (the folder's usual one;
the page's author corrects the exceptions) and the best-matching test file with its
executable, plus the fuzz targets that name a class of the row.
Run from the tree's root:
  python3 docs/scripts/class_lists.py [folder...]     print the tables
  python3 docs/scripts/class_lists.py --update [page] rewrite the page's marked tables
                                                      and its interface index
  python3 docs/scripts/class_lists.py --exceptions    headers not named after a class
"""
import os
import re
import sys

FOLDERS = [
    "runtime", "core/component", "core/net", "core/session", "core/security",
    "core/http", "core/signon", "core/contacts", "core/messaging", "core/peer",
    "core/peer/directim", "core/peer/buddyshare", "core/peer/filexfer",
    "core/peer/filesharing", "core/peer/generic", "core/media", "client/session",
    "client/conversations", "client/markup", "client/pixo", "client/io",
    "client/peer", "client/media",
]
CLASS_RE = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:class\s+(?:[A-Z]+_API\s+)?([TCSI]\w*)|"
                      r"struct\s+(?:[A-Z]+_API\s+)?([TC]\w*))(?:\s+final)?\s*(:[^{;]*)?\{", re.M)
WORD_RE = re.compile(r"\w+")
IFACE_RE = re.compile(r"(?:ZOLT|QEL)_INTERFACE_?\(\s*(I\w+)")
# Threads other than the folder's usual one, by header.
THREADS = {
    "runtime/timer": "caller's; expiry posted by the timer thread",
    "runtime/message_pipe": "monitor thread, posts its lines",
    "runtime/thread": "any",
    "runtime/message_queue": "any thread posts; the owner's dispatches",
    "core/net/socket": "owner's; the socket thread polls and posts",
    "core/net/dns_resolver": "owner's; one resolver thread per lookup",
    "core/security/nss_binding": "any (process-wide spin lock)",
    "core/security/nss_impl": "owner's (instance under a mutex)",
    "core/signon/krb_binding": "any (process-wide lock)",
    "core/peer/filexfer/pft3_engine": "owner's; a CRC-32 worker posts back",
    "core/media/sipx_binding": "any (process-wide re-entrant spin lock)",
    "core/media/sipx_event": "made on a SIP library thread, run on the owner's",
    "core/media/rtav_agent_impl_sipx": "owner's; the library's threads post",
    "client/io/qel_device_manager": "owner's; one scan thread per scan",
    "client/session/qel_idle_monitor": "one per thread's queue (spin-locked registry)",
    "client/session/qel_plugin_binding": "any (recursive mutex)",
    "client/session/qel_library": "any (counted start)",
}
FUNC_RE = re.compile(r"^[A-Za-z_][\w:<>*& ]{0,80}?\b([A-Z][A-Za-z0-9]+|[a-z]+_[a-z_]+)\(", re.M)
COMMON = {"IUnknown", "IDispatch", "IListenable", "IBufferable", "IConnectionPointContainer"}


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def interface_headers():
    where = {}
    for name in sorted(os.listdir("interfaces")):
        if name.endswith(".h"):
            for iface in IFACE_RE.findall(read(os.path.join("interfaces", name))):
                where.setdefault(iface, name)
    return where


def test_files():
    files = {}
    for root, _, names in os.walk("tests"):
        if "corpus" in root or "/layers" in root:
            continue
        for name in names:
            if name.endswith((".cpp", ".h", ".c")):
                files[os.path.join(root, name)] = set(WORD_RE.findall(read(os.path.join(root, name))))
    return files


def executable(path):
    parts = os.path.relpath(path, "tests").split(os.sep)
    if parts[0] == "fuzz":
        return os.path.splitext(parts[1])[0]
    if parts[0] == "runtime":
        return "runtime_so_tests" if parts[1] in ("so", "testlib") else "runtime_tests"
    if parts[:2] == ["core", "component"] and parts[2] in ("hooks", "host"):
        return {"hooks": "core_hook_tests", "host": "core_host_tests"}[parts[2]]
    if parts[:2] == ["core", "peer"] and len(parts) > 3:
        return "core_peer_%s_tests" % parts[2]
    return "%s_%s_tests" % (parts[0], parts[1])


def naming(names, tests, folder=None):
    mirror = os.path.join("tests", folder) + os.sep if folder else ""
    return [p for p, words in tests.items()
            if p.startswith(mirror) and any(n in words for n in names)]


def snake(cls):
    name = re.sub(r"^[TCSI](?=[A-Z])", "", cls)
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", name).lower()


def best_test(stem, hits):
    unit = [p for p in hits if p.endswith(("_test.cpp", "_test.c"))]
    if not unit:
        return ""
    mine = set(stem.replace("qel_", "").split("_"))
    def score(p):
        theirs = set(os.path.basename(p)[:-len("_test.cpp")].split("_"))
        return (-len(mine & theirs), len(p), p)
    pick = min(unit, key=score)
    return "%s (%s)" % (os.path.basename(pick), executable(pick))


def users(classes, tests):
    """The test executables whose sources name one of the classes (for a row with no
    unit test of its own)."""
    used = {executable(p) for p in naming(classes, tests)
            if not p.startswith(os.path.join("tests", "support") + os.sep)}
    return ", ".join(sorted(used))


def header_note(text):
    """The header's leading comment as one line."""
    lines = []
    for line in text.splitlines():
        if not line.startswith("//"):
            break
        lines.append(line[2:].strip())
    return " ".join(lines)


def stated_thread(note):
    """The header's "Threads:" note in the page's words: session's, owner's, any."""
    m = re.search(r"\bThreads?:\s*(.*?)(?:[.;](?:\s|$)|$)", note)
    said = m.group(1).strip().lower() if m else ""
    said = re.sub(r"(has )?no locks?|nothing is locked", "", said)
    for words, short in ((("session", "sign-on", "host's thread"), "session's"),
                         (("lock", "atomic", "any "), "any"),
                         (("socket",), "socket's"), (("stream",), "stream's"),
                         (("made", "creat", "owner", "owns", "owning", "one thread", "uses",
                           "calling", "caller", "holds", "of the", "'s"), "owner's")):
        if any(w in said + " " for w in words):
            return short
    return ""


def rows_of(folder, where, tests, thread):
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".h"):
            continue
        text = read(os.path.join(folder, name))
        flat = re.sub(r"(template\s*<[^>\n]*>)\s*\n", r"\1 ", text)
        flat = re.sub(r",\s*\n\s*", ", ", re.sub(r"\n\s*:", " :", flat))
        found = [(a or b, bases) for a, b, bases in CLASS_RE.findall(flat)]
        note = header_note(text)
        row_thread = (THREADS.get("%s/%s" % (folder, name[:-2])) or stated_thread(note)
                      or thread)
        if not found:
            funcs = list(dict.fromkeys(FUNC_RE.findall(text)))
            hits = naming(funcs, tests, folder) if funcs else []
            named = (", ".join("`%s`" % f for f in funcs[:3]) + (" ..." if len(funcs) > 3 else "")
                     if funcs else "(declarations only)")
            yield "| %s | `%s` |  | %s | %s |" % (
                named,
                name[:-2], stated_thread(note) or ("caller's" if funcs else ""),
                best_test(name[:-2], hits))
            continue
        classes = list(dict.fromkeys(c for c, _ in found))
        ifaces = {i for _, b in found for i in re.findall(r"\b(I[A-Z]\w*)", b or "")}
        first = [next((i for i in re.findall(r"\b(I[A-Z]\w*)", b or "")
                       if i in where and i not in COMMON), None) for _, b in found]
        headers = sorted({where[i] for i in first if i})
        contract = re.findall(r"interfaces/(\w+\.h)", note)
        headers = list(dict.fromkeys(contract)) or headers
        ids = ["CLSID_" + c[1:] for c in classes]
        own = os.path.join("tests", folder, name[:-2].replace("qel_", "") + "_test.cpp")
        hits = ([own] if own in tests else []) + (naming(classes + ids, tests, folder)
                or naming(sorted(ifaces - COMMON), tests, folder) or naming(classes + ids, tests))
        fuzz = sorted(executable(p) for p in hits if "/fuzz/" in p and p.endswith(".cpp"))
        test = (", ".join(t for t in [best_test(name[:-2], hits)] + fuzz if t)
                or users(classes, tests))
        yield "| %s | %s | %s | %s | %s |" % (
            ", ".join("`%s`" % c for c in classes), "`%s`" % name[:-2],
            ", ".join("`%s`" % h for h in headers), row_thread, test)


def classes_of(path):
    """The classes a header defines at namespace scope, with their base lists."""
    text = read(path)
    flat = re.sub(r"(template\s*<[^>\n]*>)\s*\n", r"\1 ", text)
    flat = re.sub(r",\s*\n\s*", ", ", re.sub(r"\n\s*:", " :", flat))
    return [(a or b, bases or "") for a, b, bases in CLASS_RE.findall(flat)]


def implementers(folders, where):
    """For each interface of interfaces/, the classes of the given folders' headers that
    derive from it directly, as (class, file stem) pairs."""
    found = {}
    for folder in folders:
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".h"):
                continue
            for cls, bases in classes_of(os.path.join(folder, name)):
                for iface in dict.fromkeys(re.findall(r"\b(I[A-Z]\w*)", bases)):
                    if iface in where and iface not in COMMON:
                        found.setdefault(iface, []).append((cls, "%s/%s" % (folder, name[:-2])))
    return found


def index(where):
    """The interface index: interface, its header, the classes that implement it (with
    their files) and the test doubles of tests/support that stand in for it."""
    real = implementers(FOLDERS, where)
    doubles = implementers(["tests/support"], where)
    lines = ["", "| interface | header | classes (file) | test doubles (file) |",
             "|---|---|---|---|"]
    cell = lambda pairs: ", ".join("`%s` (`%s`)" % pair for pair in pairs)
    for iface in sorted(set(real) | set(doubles)):
        lines.append("| `%s` | `%s` | %s | %s |" % (iface, where[iface], cell(real.get(iface, [])),
                                                  cell(doubles.get(iface, []))))
    return lines + [""]


def exceptions(folders):
    """Headers none of whose classes is named after the file (the rule: TFooBar and
    TQelFooBar live in foo_bar.h and qel_foo_bar.h)."""
    for folder in folders:
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if name.endswith(".h"):
                flat = re.sub(r"\n\s*:", " :", read(os.path.join(folder, name)))
                classes = [a or b for a, b, _ in CLASS_RE.findall(flat)]
                if classes and not any(snake(c) == name[:-2] for c in classes):
                    print("%s/%s: %s" % (folder, name, ", ".join(classes)))


def table(folder, where, tests):
    thread = {"runtime": "caller's", "client/markup": "caller's"}.get(
        folder, "session's" if folder.startswith("client/") else "owner's")
    lines = ["", "| classes | file | interface header | thread | tests |", "|---|---|---|---|---|"]
    return lines + list(rows_of(folder, where, tests, thread)) + [""]


def update(page):
    """Rewrites every table between "<!-- classes: <folder> -->" and "<!-- end -->" whose
    folder exists."""
    where = interface_headers()
    tests = test_files()
    out, skipping = [], False
    for line in read(page).splitlines():
        m = re.match(r"<!-- classes: (\S+) -->$", line)
        if line == "<!-- index -->":
            out.append(line)
            out.extend(index(where))
            skipping = True
        elif m and os.path.isdir(m.group(1)):
            out.append(line)
            out.extend(table(m.group(1), where, tests))
            skipping = True
        elif m:  # a folder still to come keeps its hand-written table
            out.append(line)
        elif line == "<!-- end -->":
            out.append(line)
            skipping = False
        elif not skipping:
            out.append(line)
    with open(page, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def main(folders):
    where = interface_headers()
    tests = test_files()
    for folder in folders:
        if not os.path.isdir(folder):
            print("## %s: no such folder\n" % folder)
            continue
        print("## %s\n" % folder)
        print("\n".join(table(folder, where, tests)) + "\n")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--update"]:
        update(sys.argv[2] if len(sys.argv) > 2 else "docs/architecture.md")
    elif sys.argv[1:2] == ["--exceptions"]:
        exceptions(sys.argv[2:] or FOLDERS)
    else:
        main(sys.argv[1:] or FOLDERS)
