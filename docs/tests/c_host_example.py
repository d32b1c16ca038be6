#!/usr/bin/env python3
"""Builds and runs the complete host of docs/c-interface.md against an installed library, as the
page tells a user to: installs the build into a fresh prefix, builds the page's `host.c` with
`pkg-config --cflags --libs oskelc`, runs it with LD_LIBRARY_PATH and, built again with a run
path, without it; both must print what the page shows.

Usage: c_host_example.py BUILD_DIR PAGE [EXTRA_CFLAGS]
"""
import os
import shutil
import subprocess
import sys
import tempfile


def block(lines, info, page):
    """The lines of the fenced block whose info string is `info`, and its first line number."""
    for i, line in enumerate(lines):
        if line.strip() == "```" + info:
            end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), None)
            if end is None:
                raise SystemExit("%s:%d: the block is not closed" % (page, i + 1))
            return lines[i + 1:end], i + 1
    raise SystemExit("%s: no block ```%s" % (page, info))


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    build, page = sys.argv[1], sys.argv[2]
    extra = sys.argv[3].split() if len(sys.argv) > 3 else []
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    source, _ = block(lines, "c host.c", page)
    expected, at = block(lines, "text host.c output", page)
    work = tempfile.mkdtemp(prefix="c-host-example-")
    try:
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        libdir = next(os.path.join(prefix, d) for d in sorted(os.listdir(prefix))
                      if d.startswith("lib") and os.path.isdir(os.path.join(prefix, d)))
        with open(os.path.join(work, "host.c"), "w", encoding="utf-8") as f:
            f.write("\n".join(source) + "\n")
        env = dict(os.environ)
        env["PKG_CONFIG_PATH"] = env["PKG_CONFIG_LIBDIR"] = os.path.join(libdir, "pkgconfig")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "oskelc"], env=env,
                               check=True, stdout=subprocess.PIPE, text=True).stdout.split()
        # A library built with the sanitizers needs their runtime loaded first: the host gets it.
        run_env = dict(os.environ)
        run_env["ASAN_OPTIONS"] = run_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        run_env.pop("LD_LIBRARY_PATH", None)
        failures = 0
        for name, link, with_path in (("host", [], True),
                                      ("host-rpath", ["-Wl,-rpath," + libdir], False)):
            exe = os.path.join(work, name)
            subprocess.run(["cc", "-Wall", "-Wextra", "-Werror"] + extra +
                           [os.path.join(work, "host.c"), "-o", exe] + flags + link, check=True)
            store = os.path.join(work, name + "-store")
            os.makedirs(store)
            env_run = dict(run_env)
            if with_path:
                env_run["LD_LIBRARY_PATH"] = libdir
            r = subprocess.run([exe, store], env=env_run, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
            got = r.stdout.rstrip("\n").split("\n")
            want = list(expected)
            while want and want[-1] == "":
                want.pop()
            if got != want or r.returncode != 0:
                failures += 1
                print("%s:%d: %s (exit %d) printed:" % (page, at, name, r.returncode))
                print("".join("    | %s\n" % line for line in got), end="")
                print("  the page shows:")
                print("".join("    | %s\n" % line for line in want), end="")
        print("%d passed, %d failed" % (2 - failures, failures))
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
