#!/usr/bin/env python3
"""Holds the function lists of docs/uql.md against the engine:

- the tables under "Built-in functions" name exactly the functions that `sys_functions` lists;
- the tables under "Intrinsic functions" and "Reductions" name functions that `sys_functions`
  does not list and that the engine knows all the same (a call of each is not refused as unknown);
- every function of the three lists is called in at least one example of the page.

Usage: function_list.py OSKELTL PAGE
"""
import os
import re
import subprocess
import sys
import shutil
import tempfile


SECTIONS = ("Built-in functions", "Intrinsic functions", "Reductions")
# The argument count each listed function is shown with, from its first signature.
arity = {}


def listed(lines):
    """Function names from the first column of the tables of each section (level 2 heading)."""
    names = {s: [] for s in SECTIONS}
    section = None
    arity.clear()
    for line in lines:
        m = re.match(r"^## (.*)$", line)
        if m:
            section = m.group(1).strip() if m.group(1).strip() in SECTIONS else None
            continue
        if section is None:
            continue
        cell = re.match(r"^\|\s*([^|]*)\|", line)
        if not cell:
            continue
        for name, args in re.findall(r"`([a-z_]+)\(([^)`]*)\)", cell.group(1)):
            if name not in names[section]:
                names[section].append(name)
                arity[name] = len(args.split(",")) if args.strip() else 0
    return names


def examples(lines):
    out = []
    fence = False
    for line in lines:
        if line.startswith("```"):
            fence = line.strip() == "```uql"
            continue
        if fence and line.startswith("> "):
            out.append(line[2:])
    return out


def exec_plain(oskeltl, store, statement):
    r = subprocess.run([oskeltl, "exec", store, "--plain", "-q", statement],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    oskeltl, page = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    names = listed(lines)
    statements = examples(lines)
    problems = []
    work = tempfile.mkdtemp(prefix="function-list-")
    try:
        store = os.path.join(work, "f.oskel")
        subprocess.run([oskeltl, "init", store], check=True, stdout=subprocess.DEVNULL)
        code, out = exec_plain(oskeltl, store, "select name from sys_functions")
        if code != 0:
            raise SystemExit("select name from sys_functions failed:\n" + out)
        catalogue = [json_text.strip('"') for json_text in out.split("\n") if json_text]
        documented = names["Built-in functions"]
        for n in catalogue:
            if n not in documented:
                problems.append("`%s` is in sys_functions but not under Built-in functions" % n)
        for n in documented:
            if n not in catalogue:
                problems.append("`%s` is under Built-in functions but not in sys_functions" % n)
        for section in ("Intrinsic functions", "Reductions"):
            if not names[section]:
                problems.append("no function is listed under %s" % section)
            for n in names[section]:
                if n in catalogue:
                    problems.append("`%s` is under %s but sys_functions lists it" % (n, section))
                # A known name called with as many arguments as the page shows runs or is refused
                # for their kinds; only an unknown one is refused as unknown.
                call = "%s(%s)" % (n, ", ".join(["1"] * arity[n]))
                _, out = exec_plain(oskeltl, store, "select %s from stream" % call)
                if "function `%s` is unknown" % n in out:
                    problems.append("`%s` under %s is unknown to the engine" % (n, section))
        for section in SECTIONS:
            for n in names[section]:
                if not any(re.search(r"\b%s\(" % re.escape(n), s) for s in statements):
                    problems.append("`%s` (%s) has no example" % (n, section))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print("%s: %s" % (page, p))
    total = len(names["Built-in functions"]) + len(names["Intrinsic functions"]) + len(
        names["Reductions"])
    print("%d functions: %d built-in (sys_functions lists %d), %d intrinsic, %d reductions"
          % (total, len(names["Built-in functions"]), len(catalogue),
             len(names["Intrinsic functions"]), len(names["Reductions"])))
    print("%d passed, %d failed" % (1 if not problems else 0, 1 if problems else 0))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
