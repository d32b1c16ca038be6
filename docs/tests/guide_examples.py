#!/usr/bin/env python3
"""Runs the examples of the guide pages in docs/ and compares what they print with what the
pages show.

Two kinds of fenced block hold examples:

  ```uql                          ```console
  > select count(*) from stream   $ oskeltl check ./demo.oskel
  600                             ...
  ```                             ```

In a `uql` block, every line starting with "> " is one statement; the lines after it, up to the next statement or the end of the
block, are what `oskeltl exec STORE --plain -q STATEMENT` prints on standard output and standard
error. Each page's statements run in page order over a store of its own, made from the file
that guide_events.py writes, so a page that deletes or changes data shows the later answers
after that change.

In a `console` block, every line starting with "$ " is a shell command, run by bash in a folder
of the page's own (holding `events.clef`, the same file), with the `oskeltl` under test first on
PATH; the lines after it are its standard output and standard error. Each page's commands run in
one shell, in page order, so `cd`, variables and `$?` carry over from one command to the next.

A failing example is reported as PAGE:LINE with the statement, the shown and the printed text.

Usage: guide_examples.py [--update] OSKELTL DOCS_DIR [PAGE...]

With --update, each example's shown text is replaced by what it printed (to write a new example,
or to follow a change of the engine's answers in the same commit: read the difference before
keeping it).
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guide_events  # noqa: E402

# What a terminal shows while a long command runs; the pages leave it out.
PROGRESS = re.compile(r"^\s*(\d{1,3}%\s*)+$")
MARK = "@@guide-example-end@@"


class Example:
    def __init__(self, kind, page, line, text):
        self.kind = kind  # "uql" or "console"
        self.page = page
        self.line = line  # 1-based line of the statement or command
        self.text = text
        self.expected = []


def read_examples(path):
    examples = []
    fence = None
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, start=1):
        if fence is None:
            m = re.match(r"^```(uql|console)\s*$", line)
            if m:
                fence = m.group(1)
                current = None
            continue
        if line.startswith("```"):
            fence = None
            current = None
            continue
        prompt = "> " if fence == "uql" else "$ "
        if line.startswith(prompt):
            current = Example(fence, path, number, line[len(prompt):])
            examples.append(current)
        elif current is not None:
            current.expected.append(line)
        elif line.strip():
            raise SystemExit("%s:%d: text before the first statement of a %s block"
                             % (path, number, fence))
    if fence is not None:
        raise SystemExit("%s: a %s block is not closed" % (path, fence))
    return examples


def clean(text):
    # Trailing blanks are compared away: an editor that trims them keeps the page true.
    lines = [line.rstrip() for line in text.replace("\r\n", "\n").split("\n")
             if not PROGRESS.match(line)]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def strip_blank_end(lines):
    lines = [line.rstrip() for line in lines]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def make_store(oskeltl, folder, events):
    store = os.path.join(folder, "guide.oskel")
    for cmd in ([oskeltl, "init", store], [oskeltl, "ingest", store, "-i", events]):
        r = run(cmd)
        if r.returncode != 0:
            raise SystemExit("cannot make the example store: %s\n%s" % (" ".join(cmd), r.stdout))
    return store


def changes_store(statement):
    return statement.split(None, 1)[0] in ("exec", "delete")


def run_uql(oskeltl, store, examples, workers=6):
    """Runs the statements in page order over the store. A run of statements that only read is
    spread over copies of the store (a store is locked by the process that opens it), each copy
    taking its share in turn; a statement that may change the store runs on the store itself."""
    folder = os.path.dirname(store)
    results = []
    i = 0
    while i < len(examples):
        if changes_store(examples[i].text):
            r = run([oskeltl, "exec", store, "--plain", "-q", examples[i].text])
            results.append((examples[i], clean(r.stdout)))
            i += 1
            continue
        j = i
        while j < len(examples) and not changes_store(examples[j].text):
            j += 1
        batch = examples[i:j]
        copies = []
        for k in range(min(workers, len(batch))):
            copy = "%s-read%d" % (folder, k)
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(folder, copy)
            copies.append(os.path.join(copy, os.path.basename(store)))

        def read_share(k):
            out = []
            for ex in batch[k::len(copies)]:
                r = run([oskeltl, "exec", copies[k], "--plain", "-q", ex.text])
                out.append((ex, clean(r.stdout)))
            return out

        with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
            for share in pool.map(read_share, range(len(copies))):
                results += share
        for copy in copies:
            shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
        i = j
    return results


def run_console(oskeltl, folder, examples):
    script = ["set +e"]
    for ex in examples:
        script.append(ex.text)
        # The status is kept for a following `echo $?`, the mark printed after all output.
        script.append("__s=$?; printf '\\n%s\\n' >&2; (exit $__s)" % MARK)
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(oskeltl)) + os.pathsep + env.get("PATH", "")
    r = subprocess.run(["bash", "-c", "\n".join(script) + "\n"], cwd=folder, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       stdin=subprocess.DEVNULL)
    parts = r.stdout.split("\n" + MARK + "\n")
    for i, ex in enumerate(examples):
        yield ex, clean(parts[i]) if i < len(parts) else ["(no output: the shell ended early)"]


def update_page(page, results):
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    # From the last example up, so that earlier line numbers stay right.
    for ex, got in sorted(results, key=lambda r: r[0].line, reverse=True):
        start = ex.line
        blank = len(ex.expected) - len(strip_blank_end(ex.expected))
        lines[start:start + len(ex.expected)] = got + [""] * blank
    with open(page, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def main():
    args = sys.argv[1:]
    update = "--update" in args
    args = [a for a in args if a != "--update"]
    if len(args) < 2:
        raise SystemExit(__doc__)
    oskeltl = os.path.abspath(args[0])
    docs = args[1]
    pages = args[2:] or sorted(
        os.path.join(docs, p) for p in os.listdir(docs) if p.endswith(".md"))
    work = tempfile.mkdtemp(prefix="guide-examples-")
    failures = 0
    count = 0
    try:
        events = os.path.join(work, "events.clef")
        guide_events.main_to(events)
        for page in pages:
            examples = read_examples(page)
            if not examples:
                continue
            name = os.path.splitext(os.path.basename(page))[0]
            folder = os.path.join(work, name)
            os.makedirs(folder)
            os.makedirs(folder + "-uql")
            shutil.copy(events, os.path.join(folder, "events.clef"))
            uql = [e for e in examples if e.kind == "uql"]
            console = [e for e in examples if e.kind == "console"]
            results = []
            if uql:
                store = make_store(oskeltl, folder + "-uql", events)
                results += run_uql(oskeltl, store, uql)
            if console:
                results += list(run_console(oskeltl, folder, console))
            if update:
                update_page(page, results)
            for ex, got in sorted(results, key=lambda r: r[0].line):
                count += 1
                want = strip_blank_end(ex.expected)
                if got != want:
                    failures += 1
                    rel = os.path.relpath(ex.page, os.path.dirname(os.path.abspath(docs)))
                    print("%s:%d: %s" % (rel, ex.line, ex.text.replace("\n", "\n    ")))
                    print("  the page shows:")
                    print("".join("    | %s\n" % line for line in want), end="")
                    print("  it printed:")
                    print("".join("    | %s\n" % line for line in got), end="")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (count - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
