#!/usr/bin/env python3
"""Writes a program's manual page from its own --help and --version, so the page follows
every option added to --help.

The --help text is laid out like a manual already: section titles at the left margin,
text indented by four, option and exit-status items as "    TERM  description" whose
wrapped lines are indented further, and examples indented by eight or more.
"""
import argparse
import re
import subprocess

ITEM = re.compile(r"^    (--\S.*?|\d+)\s{2,}(\S.*)$")  # "    --port N   text", "    0  text"


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def term(text):
    # "--email ADDRESS" -> bold option, italic argument
    words = text.split(" ")
    first = "\\fB" + escape(words[0]) + "\\fR"
    return " ".join([first] + ["\\fI" + escape(w) + "\\fR" for w in words[1:]])


def convert(help_text, title, section, source, see_also):
    out = ['.TH %s %s "" "%s" "User Commands"' % (title.upper(), section, escape(source))]
    state = None  # None, "text", "gap", "item", "pre" (indented example), "lines" (synopsis)

    def leave_pre():
        nonlocal state
        if state == "pre":
            out.extend([".fi", ".RE"])
            state = None
        elif state == "lines":
            out.append(".fi")
            state = None

    for line in help_text.splitlines():
        line = line.rstrip()
        indent = len(line) - len(line.lstrip(" "))
        if state == "lines" and line:
            out.append(escape(line.strip()))
            continue
        if not line:
            leave_pre()
            if state in ("text", "item"):
                state = "gap"
            continue
        if indent == 0:
            leave_pre()
            out.append(".SH " + escape(line))
            state = None
            if line == "SYNOPSIS":  # one usage form a line, as written
                out.append(".nf")
                state = "lines"
            continue
        item = ITEM.match(line)
        if item:
            leave_pre()
            out.extend([".TP", term(item.group(1)), escape(item.group(2))])
            state = "item"
        elif state == "item" and indent > 4:
            out.append(escape(line.strip()))
        elif indent >= 8 or (state == "pre" and indent > 4):
            if state != "pre":
                out.extend([".RS", ".nf"])
                state = "pre"
            out.append(escape(line[8:] if indent >= 8 else line.strip()))
        else:
            leave_pre()
            if state in ("gap", "item"):
                out.append(".PP")
            out.append(escape(line.strip()))
            state = "text"
    leave_pre()
    if see_also:
        out.append(".SH SEE ALSO")
        out.append(",\n".join(".BR %s (%s)" % (escape(n), s) for n, s in
                              (re.match(r"^(.*)\((\w+)\)$", ref).groups() for ref in see_also)))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--title", required=True, help="the page's name, e.g. quarvel-cli")
    parser.add_argument("--section", default="1")
    parser.add_argument("--see-also", action="append", default=[], help="e.g. quarvel(1)")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    run = lambda flag: subprocess.run([args.program, flag], check=True, capture_output=True,
                                      text=True, encoding="utf-8").stdout
    page = convert(run("--help"), args.title, args.section, run("--version").strip(), args.see_also)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
