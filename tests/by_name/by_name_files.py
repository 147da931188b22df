#!/usr/bin/env python3
"""Every place in src/ (outside src/platform) that opens, reads or writes a file by its
name must be listed, with its reason, in by_name_files.txt beside this script.

Files of the workspace are read and written through the opener (platform/beneath.hpp:
ReadFileBeneath, Beneath::OpenRead, Beneath::OpenForWrite and WriteTarget::Write), which
judges what the kernel opened. A by-name call follows links wherever they lead and may
block on a pipe, so each one needs a reason it may: the program's own files under
~/.quorvane, a file the user named, a copy the program made itself.

    by_name_files.py <source root>            # the check
    by_name_files.py <source root> --list     # every call found, in the list's form

The list holds one entry per call: a line "<path>: <the call's line, trimmed>" and below
it the reason, indented. Two calls on identical lines of one file are two entries. A
call that is not listed fails the check, and so does an entry whose call is gone.
"""
import os
import re
import sys

# The by-name file functions: the platform's path-based readers and writers, the
# standard streams, C's fopen, and std::filesystem's writes and link reads.
CALLS = re.compile(
    r"platform::(ReadFile|WriteFile|AppendFile|WriteFileAtomic|WriteFileAtomicUnsynced|WriteFileAtomicNew)\s*\("
    r"|platform::FileReader::Open\s*\("
    r"|std::(i|o)?fstream\b"
    r"|(^|[^A-Za-z0-9_.>])(::)?f(re)?open\s*\("
    r"|\b(fs|stdfs|std::filesystem)::(copy|copy_file|copy_symlink|rename|remove|remove_all|create_directory"
    r"|create_directories|create_symlink|create_directory_symlink|create_hard_link|resize_file|permissions"
    r"|read_symlink)\s*\("
)

LIST_NAME = "by_name_files.txt"


def calls_in(text):
    """The trimmed lines of `text` that hold a by-name call (comments left out)."""
    out = []
    for line in text.splitlines():
        code = line.strip()
        if code.startswith("//") or code.startswith("*") or code.startswith("/*"):
            continue
        # A trailing comment does not count.
        cut = code.find("//")
        scanned = code if cut < 0 else code[:cut]
        if CALLS.search(scanned):
            out.append(code)
    return out


def found(root):
    """(path, line) of every call, path relative to the root, in a stable order."""
    out = []
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == os.path.join("src", "platform") or rel_folder.startswith(os.path.join("src", "platform") + os.sep):
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            out.extend((rel, line) for line in calls_in(text))
    return out


def listed(list_path):
    """(path, line) -> reasons, from the list; errors for entries without a reason."""
    entries, errors = [], []
    current = None
    with open(list_path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0] in " \t":
                if current is None:
                    errors.append(f"{LIST_NAME}:{number}: a reason without an entry above it")
                    continue
                current[2].append(line.strip())
                continue
            path, sep, code = line.partition(": ")
            if not sep or not path.startswith("src/"):
                errors.append(f"{LIST_NAME}:{number}: not \"<path>: <line>\": {line}")
                current = None
                continue
            current = [path, code.strip(), [], number]
            entries.append(current)
    for path, code, reason, number in entries:
        if not " ".join(reason).strip():
            errors.append(f"{LIST_NAME}:{number}: {path}: {code}: no reason is given")
    return entries, errors


def self_check():
    """The detector sees each form of call, and not the look-alikes."""
    seen = [
        'auto t = platform::ReadFile(p);',
        'if (auto st = platform::WriteFileAtomic(p, s, 0600); !st) return st;',
        'platform::WriteFileAtomicNew(p, s);',
        'platform::AppendFile(p, line);',
        'auto r = platform::FileReader::Open(p);',
        'std::ifstream in(p);',
        'std::ofstream(p) << text;',
        'std::fstream f(p);',
        'FILE* f = std::fopen(p.c_str(), "r");',
        'FILE* f = fopen(p, "r");',
        'fs::remove_all(dir, ec);',
        'stdfs::rename(a, b);',
        'std::filesystem::copy_file(a, b);',
        'auto t = fs::read_symlink(p, ec);',
    ]
    unseen = [
        '// platform::ReadFile(p) in a comment',
        'auto t = platform::ReadFileBeneath(root, p);',
        'auto t = folder.ReadFile(name);',
        'FILE* p = popen(cmd, "r");',
        'auto e = fs::exists(p);',
        'auto r = host.ReadFile(p);',
    ]
    bad = [c for c in seen if len(calls_in(c)) != 1] + [c for c in unseen if calls_in(c)]
    for c in bad:
        print(f"by-name check: the detector is wrong about: {c}", file=sys.stderr)
    return not bad


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[1]
    calls = found(root)
    if "--list" in sys.argv[2:]:
        for path, code in calls:
            print(f"{path}: {code}\n    ?")
        return 0
    if not self_check():
        return 1
    entries, errors = listed(os.path.join(os.path.dirname(os.path.abspath(__file__)), LIST_NAME))
    remaining = {}
    for path, code, _, number in entries:
        remaining.setdefault((path, code), []).append(number)
    for path, code in calls:
        slots = remaining.get((path, code))
        if slots:
            slots.pop(0)
            continue
        errors.append(
            f"{path}: a file is opened by its name: {code}\n"
            f"    read or write it through the opener (platform/beneath.hpp), or add it to "
            f"tests/by_name/{LIST_NAME} with the reason it may go by name")
    for (path, code), numbers in sorted(remaining.items()):
        for number in numbers:
            errors.append(f"{LIST_NAME}:{number}: {path}: {code}: no such call any more; remove the entry")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    print(f"by-name check: {len(calls)} calls, each listed with its reason")
    return 0


if __name__ == "__main__":
    sys.exit(main())
