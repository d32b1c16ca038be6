#!/usr/bin/env python3
"""Where the processor time of `oskeltl ingest` goes, by step, from a profile of one run.

Reads `perf script -F comm,tid,ip,sym` of a `perf record -g` of the ingest on standard input and
sorts every sample into one step by the thread it ran on and the function it was in (its leaf
frame; in the kernel, the system call or fault its call chain passes through). Each step is
marked as work that every event needs under the store's formats and its way of writing, whatever
the code doing it:
  - the input read and each line turned into its stored form (the timestamp set apart, the level
    and the members in their stored order);
  - each tick record's compression chosen (a tick file that cannot take a dictionary frames its
    records for Snappy and stores a record compressed only when that saves an eighth) and
    checksummed;
  - the tick files' trainer, which sees every record as it is written;
  - the tick files read back by the coalescer, their records' checksums checked;
  - the stream's trainer, fed again by the coalescer's sampling pass, and the span's jz1 encoding
    and checksums;
  - each record framed into its tick file and each event into the span;
  - the files written, synchronised (every 1,000-event batch is committed), opened and removed;
or as overhead of this implementation (copies, page faults, allocation, hand-overs between
threads, the rest). The required steps' share times CPU_SECONDS (the user and system time of an
unprofiled run) is what the ingest costs at the speed the code runs each step now.

    perf script -i perf.data -F comm,tid,ip,sym | bench/ingest_cpu_steps.py CPU_SECONDS [PEER_SECONDS]
"""
import collections
import re
import sys

REQUIRED = [
    "input read",
    "line to stored form",
    "tick records: compression choice and checksum",
    "tick trainer: cut and count",
    "tick files read back and checked",
    "span: stream trainer, jz1 and checksums",
    "records and events framed",
    "files written, synced, opened, removed",
]
OVERHEAD = [
    "copies, compares, fills",
    "page faults and unmapping",
    "allocation",
    "locks and hand-overs",
    "other",
]

KERNEL_CALLS = [
    ("fdatasync", "files written, synced, opened, removed"),
    ("ksys_write", "files written, synced, opened, removed"),
    ("sys_write", "files written, synced, opened, removed"),
    ("sys_pwrite", "files written, synced, opened, removed"),
    ("sys_unlink", "files written, synced, opened, removed"),
    ("sys_openat", "files written, synced, opened, removed"),
    ("sys_rename", "files written, synced, opened, removed"),
    ("sys_ftruncate", "files written, synced, opened, removed"),
    ("sys_fallocate", "files written, synced, opened, removed"),
    ("ksys_read", "input read"),
    ("sys_read", "input read"),
    ("sys_pread", "input read"),
    ("munmap", "page faults and unmapping"),
    ("madvise", "page faults and unmapping"),
    ("futex", "locks and hand-overs"),
]

TRAINER = ("DictionaryTrainer", "piece_ends", "XXH3", "foa::table")
JZ = ("JzFinder", "jz_encode", "JzPlan", "jz_detail")
READ_BACK = ("hardware_walk<false>", "IngestBlockMarker", "TickRecordReader", "decode_record_payload",
             "snappy_frame_decode", "StreamReader::read", "IngestBufReadState", "ChunkedPayload")
CONVERT = ("oskel::tl::", "clef")
FRAMING = ("TickWriter::append", "TickWriter::write_record", "TickWriter::write_unpoisoned",
           "FrameHeader", "write_store_record", "encode_record_payload", "IngestBlock::add",
           "IngestBlockMarker::write", "StableSpanBuilder", "SpanWriter::append")


def samples(lines):
    comm, frames = None, []
    for line in lines:
        if not line.strip():
            continue
        if not line.startswith("\t"):
            if comm is not None:
                yield comm, frames
            comm, frames = line.strip().rsplit(None, 1)[0], []
        else:
            parts = line.strip().split(None, 1)
            frames.append(parts[1] if len(parts) > 1 else "?")
    if comm is not None:
        yield comm, frames


def step(comm, frames):
    leaf = frames[0] if frames else "?"
    chain = " ".join(frames)
    if "exc_page_fault" in chain or "do_user_addr_fault" in chain:
        return "page faults and unmapping"
    for call, name in KERNEL_CALLS:
        if call in chain:
            return name
    if re.search(r"mem(move|cpy|cmp|set|chr)", leaf):
        return "copies, compares, fills"
    if re.search(r"malloc|_int_free|cfree|operator new|operator delete", leaf):
        return "allocation"
    if "pthread" in leaf or "condition_variable" in leaf:
        return "locks and hand-overs"
    if any(t in leaf for t in FRAMING):
        return "records and events framed"
    if comm == "stream coalesce":
        if any(t in leaf for t in TRAINER + JZ) or "hardware_walk<true>" in leaf:
            return "span: stream trainer, jz1 and checksums"
        if any(t in leaf for t in READ_BACK):
            return "tick files read back and checked"
    else:
        if any(t in leaf for t in TRAINER):
            return "tick trainer: cut and count"
        if "snappy" in leaf or "crc32c" in leaf or "hardware_walk<true>" in leaf or "frame_chunk" in leaf:
            return "tick records: compression choice and checksum"
        if comm == "clef convert" and any(t in leaf for t in CONVERT):
            return "line to stored form"
    return "other"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cpu = float(sys.argv[1])
    peer = float(sys.argv[2]) if len(sys.argv) > 2 else None
    counts = collections.Counter(step(c, f) for c, f in samples(sys.stdin))
    total = sum(counts.values())
    if total == 0:
        sys.exit("no samples")
    print(f"{total} samples, {cpu:.2f} s of CPU")
    for title, names in (("required by every event", REQUIRED), ("overhead", OVERHEAD)):
        share = sum(counts[n] for n in names) / total
        print(f"  {title}: {100 * share:5.1f}%  {share * cpu:5.2f} s")
        for n in names:
            s = counts[n] / total
            print(f"    {n:<48} {100 * s:5.1f}%  {s * cpu:5.2f} s")
    required = sum(counts[n] for n in REQUIRED) / total * cpu
    if peer is not None:
        print(f"  required steps {required:.2f} s against the peer's whole run {peer:.2f} s:"
              f" {peer / required:.2f}x")


if __name__ == "__main__":
    main()
