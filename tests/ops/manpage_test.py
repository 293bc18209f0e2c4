#!/usr/bin/env python3
"""The manual page lists the same options as the program's -h, each as a text
option or a flag as the program has it, with the same default; and groff
reads the page without a warning.

  manpage_test.py PROGRAM MANPAGE
"""
import re
import subprocess
import sys


def from_help(program):
    """{name: (takes_value, default)} from the -h listing."""
    run = subprocess.run([program, "-h"], capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        sys.exit(f"{program} -h ended with status {run.returncode}")
    options, name = {}, None
    for line in run.stderr.splitlines()[1:]:
        m = re.fullmatch(r"  -(\S+)( string)?", line)
        if m:
            name = m.group(1)
            options[name] = (m.group(2) is not None, "")
            continue
        m = re.fullmatch(r"    \t.*\(default (\"(.*)\"|(\S+))\)", line)
        if m and name:
            options[name] = (options[name][0], m.group(2) if m.group(2) is not None else m.group(3))
    return options


def unescape(roff):
    return re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace("\\e", "\\")


def from_page(page):
    """{name: (takes_value, default)} from the OPTIONS section: entries are
    ".TP", then ".BI \\-name " value"" (text option) or ".B \\-name" (flag),
    with "Default: \\fBvalue\\fR." or "Default: empty" / "off" in the text."""
    with open(page) as f:
        text = f.read()
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", text, re.S | re.M)
    if not section:
        sys.exit("no OPTIONS section")
    options = {}
    for entry in section.group(1).split(".TP\n")[1:]:
        head, _, body = entry.partition("\n")
        m = re.fullmatch(r'\.(BI|B) \\-(\S+?)(?: "\s*\S+")?', head)
        if not m:
            if head.startswith(".BR \\-h"):
                continue
            sys.exit(f"option entry not understood: {head!r}")
        name = unescape(m.group(2))
        d = re.search(r"Default: (\\fB(.*?)\\fR|empty|off)", body)
        if not d:
            sys.exit(f"-{name}: no Default in the manual page")
        default = unescape(d.group(2)) if d.group(2) is not None else ""
        options[name] = (m.group(1) == "BI", default)
    return options


def main():
    program, page = sys.argv[1], sys.argv[2]
    want, have = from_help(program), from_page(page)
    if not want:
        sys.exit("no options read from -h")
    problems = []
    for name in sorted(set(want) | set(have)):
        if name not in have:
            problems.append(f"-{name}: in -h, missing from the manual page")
        elif name not in want:
            problems.append(f"-{name}: in the manual page, unknown to the program")
        elif want[name][0] != have[name][0]:
            problems.append(f"-{name}: {'text option' if want[name][0] else 'flag'} in -h, not in the manual page")
        elif want[name][1] != have[name][1]:
            problems.append(f"-{name}: default {want[name][1]!r} in -h, {have[name][1]!r} in the manual page")
    lint = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", page], capture_output=True, text=True)
    if lint.returncode != 0 or lint.stderr:
        problems.append(f"groff: {lint.stderr.strip() or lint.returncode}")
    for p in problems:
        print(p)
    print(f"{len(want)} options compared" if not problems else "manual page out of step with -h")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
