#!/usr/bin/env python3
"""The least a stable span can hold for the events of a CLEF file, whatever its dictionary.

Every event of a span is one frame (a 19-byte head with its timestamp, the payload, a 4-byte back
reference) and its payload one jz1 value (a header byte and the text's length, chunks, a 4-byte
CRC). A chunk is a dictionary reference (a chunk byte and the fragment's offset) or an inline run
(a chunk byte, the run's length and its bytes). The text is the event's stored form: the line
with its "@t" member set apart (the timestamp is the frame's). Pieces are cut after every comma
outside a string, as the encoder cuts them, and a piece can only be replaced by a reference when
a dictionary holds it, byte for byte.

Two floors are printed, both with a reference of two offset bytes and no cost for the dictionary
itself or the pages' padding:
  - any piece: every piece that occurs twice or more in the file is in the dictionary;
  - trained: the pieces the trainer can promote (at least 10 bytes, seen 4 times or more), the
    10,000 of highest density, as a written dictionary holds them.
A piece seen once is always inline, so no dictionary gets below the first figure.

    bench/stream_size_floor.py FILE [EVENTS]
"""
import collections
import sys

FRAME = 19 + 4  # the event frame's head and back reference
CRC = 4
REF = 1 + 2  # a reference's chunk byte and offset


def var_width(v):
    w = 0
    while v:
        w += 1
        v >>= 8
    return w


def pieces(t):
    out, start, i, n = [], 0, 0, len(t)
    while i < n:
        c = t[i]
        if c == 0x22:
            i += 1
            while i < n and t[i] != 0x22:
                i += 2 if t[i] == 0x5C else 1
            i += 1
            continue
        if c == 0x2C:
            out.append(t[start:i + 1])
            start = i + 1
        i += 1
    if start < n:
        out.append(t[start:])
    return out


def stored_text(line):
    at = line.find(b'"@t"')
    if at < 0:
        return line
    # The member's value is a plain string: the member ends at the comma after its closing mark.
    close = line.index(b'"', line.index(b'"', at + 4) + 1)
    end = close + 1
    if end < len(line) and line[end] == 0x2C:
        end += 1
    return line[:at] + line[end:]


def span_bytes(texts, in_dictionary):
    total = 0
    for cut in texts:
        n = sum(len(p) for p in cut)
        size = FRAME + 1 + var_width(n) + CRC
        run = 0
        for p in cut:
            if in_dictionary(p):
                if run:
                    size += 1 + var_width(run) + run
                    run = 0
                size += REF
            else:
                run += len(p)
        if run:
            size += 1 + var_width(run) + run
        total += size
    return total


def main():
    path = sys.argv[1]
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else None
    texts, input_bytes = [], 0
    with open(path, 'rb') as f:
        for line in f:
            input_bytes += len(line)
            line = line.rstrip(b'\n')
            if line:
                texts.append(pieces(stored_text(line)))
            if limit is not None and len(texts) >= limit:
                break
    counts = collections.Counter(p for cut in texts for p in cut)
    anywhere = span_bytes(texts, lambda p: counts[p] >= 2)

    def density(p):
        n, k = len(p), counts[p]
        return max(0, (min(n, 1024) - 6) * k - (n + 2)) * 1024 // (n + 2)

    promotable = [p for p, k in counts.items() if len(p) >= 10 and k >= 4]
    kept = set(sorted(promotable, key=density, reverse=True)[:10000])
    trained = span_bytes(texts, lambda p: p in kept)
    once = sum(len(p) * k for p, k in counts.items() if k == 1)
    print(f"events {len(texts)}, input {input_bytes} B, pieces seen once {once} B "
          f"({once / input_bytes:.2f} of the input)")
    print(f"span floor, any piece: {anywhere} B ({anywhere / input_bytes:.3f} of the input)")
    print(f"span floor, trained:   {trained} B ({trained / input_bytes:.3f} of the input, "
          f"{len(kept)} fragments)")


if __name__ == '__main__':
    main()
