#!/usr/bin/env python3
"""Writes the CLEF file that the guide's examples are run over: 600 events, one every 6 seconds
from 2026-01-01T00:00:00Z, each derived from its number alone, so the file is the same on every
machine and every run.

Usage: guide_events.py [OUT]   (standard output when OUT is absent)
"""
import sys

METHODS = ["GET", "POST", "GET", "PUT", "DELETE"]
PATHS = ["/api/orders", "/api/customers", "/health", "/api/orders/items"]
STATUS = [200, 200, 201, 200, 404, 200, 500, 200, 302, 503]
TAGS = [[], ["slow"], ["retry", "cache"], ["auth"]]


def event(i):
    seconds = i * 6
    stamp = "2026-01-01T%02d:%02d:%02d.%07dZ" % (seconds // 3600, seconds // 60 % 60, seconds % 60,
                                                 (i * 1234567) % 10000000)
    status = STATUS[i % len(STATUS)]
    members = [
        ("@t", '"%s"' % stamp),
        ("@mt", '"{Method} {Path} -> {StatusCode} in {Elapsed} ms"'),
    ]
    # Information events carry no level, as a CLEF writer leaves it out.
    if status >= 500:
        members.append(("@l", '"Error"'))
    elif status == 404:
        members.append(("@l", '"Warning"'))
    elif i % 25 == 0:
        members.append(("@l", '"Debug"'))
    elapsed = (i * 37) % 1000 + (i % 4) * 0.25
    members += [
        ("Method", '"%s"' % METHODS[i % len(METHODS)]),
        ("Path", '"%s"' % PATHS[i % len(PATHS)]),
        ("StatusCode", str(status)),
        ("Elapsed", repr(elapsed)),
        ("Request", '{"Host":"api-%d","Client":{"Ip":"10.0.%d.%d"}}' % (i % 3 + 1, i % 7, i % 11)),
        ("Tags", "[" + ",".join('"%s"' % t for t in TAGS[i % len(TAGS)]) + "]"),
    ]
    # Some events name a user, some say there is none, most do not say.
    if i % 10 == 1:
        members.append(("User", '"user-%d"' % (i % 4)))
    elif i % 10 == 2:
        members.append(("User", "null"))
    if status >= 500:
        members.append(("@x", '"System.InvalidOperationException: upstream failed (%d)"' % status))
    return "{" + ",".join('"%s":%s' % (k, v) for k, v in members) + "}"


def text():
    return "".join(event(i) + "\n" for i in range(600))


def main_to(path):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text())


def main():
    if len(sys.argv) > 1:
        main_to(sys.argv[1])
    else:
        sys.stdout.write(text())


if __name__ == "__main__":
    main()
