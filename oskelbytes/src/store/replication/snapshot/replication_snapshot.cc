/*
 * Captures what a store holds as a snapshot and computes the operations that lead from one
 * snapshot to another. capture reads a kernel transaction and fills the maps through the add
 * methods, with files keyed by schema and file id. build owns its copy of the current snapshot and
 * removes each file entry it matches against the target, so whatever remains is what the target
 * lacks and is deleted only if the options ask for it. The collected operations are sorted before
 * the diff is returned.
 */
#include "oskel/bytes/store/replication/snapshot/replication_snapshot.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/decimal_text.h"
#include "oskel/std/murmur3.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/random.h"

namespace oskel::bytes {

namespace {

using MO = ManifestOperation;

// Drawn once per process, on first use. Both hashers need the same value for as long as a map
// lives, and map iteration order can therefore differ from one run to the next.
std::uint64_t process_seed() {
  static const std::uint64_t seed = platform::random_u64();
  return seed;
}

// Each step is invertible on 64 bits, so distinct inputs give distinct outputs. Zero maps to zero,
// so for such an input any variation has to come from the seed the callers mix in.
std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A text read as an unsigned decimal with an optional leading '+'; none when it is not one.
std::optional<u128> read_decimal_text(std::string_view text) {
  // parse_u128 refuses an empty text, any non-digit and values beyond 128 bits.
  auto v = parse_u128(text, LeadingPlus::kAccepted);
  if (!v) return std::nullopt;
  return *v;
}

// Whether a span with the current logical range can be shrunk to the target range: their overlap
// must be non-empty (an empty range touching the other counts) and smaller than the current
// range, which keeps only ranges that lose something at the start or at the end.
bool shrink_possible(u128 cur_start, u128 cur_end, u128 tgt_start, u128 tgt_end) {
  const u128 s = std::max(cur_start, tgt_start);
  const u128 e = std::min(cur_end, tgt_end);
  // Ranges that merely touch count only if one of them is empty: current 10..20 against target
  // 20..30 gives s = e = 20 and is refused.
  if (s >= e && !(s == e && (cur_start == cur_end || tgt_start == tgt_end))) return false;
  // An overlap that reaches the current end must start later than the current range. For current
  // 10..20, target 12..20 passes, 10..15 passes because the overlap ends at 15, and 10..25 is
  // refused because the overlap is the whole current range.
  if (e == cur_end && !(cur_start < tgt_start)) return false;
  return true;
}

template <class Range>
SnapshotDiffError impossible_shrink(const FileId& id, const Range& current, const Range& target) {
  return SnapshotDiffError::impossible_shrink(id.to_u128(), current.text(), target.text());
}

// The comparison of one kind of span (stable spans, column spans): create what the current
// snapshot lacks, replace or shrink what changed, then delete what the target lacks.
template <class Create, class Delete, class Shrink, class Snapshot>
std::expected<void, SnapshotDiffError> compare_spans(
    const ReplicationSnapshot::Map<Snapshot>& target, ReplicationSnapshot::Map<Snapshot>& current,
    bool replace, bool delete_left, std::vector<ManifestOperation>& ops) {
  // Keys found here leave current, so once the loop ends the map holds just the unmatched spans.
  // The early return on an impossible shrink leaves ops partly filled, and the caller has to drop
  // it.
  for (const auto& [key, span] : target) {
    auto it = current.find(key);
    if (it == current.end()) {
      ops.emplace_back(Create{span});
      continue;
    }
    Snapshot cur = std::move(it->second);
    current.erase(it);
    // Only the logical range is compared; a difference in file size or physical range alone yields
    // no operation.
    if (cur.logical_range == span.logical_range) continue;
    if (replace) {
      // Both operations carry the key's file id. The final sort puts deletes ahead of creates
      // within a group, so the old span still goes before the new one arrives.
      ops.emplace_back(Delete{std::move(cur)});
      ops.emplace_back(Create{span});
      continue;
    }
    if (!shrink_possible(cur.logical_range.start, cur.logical_range.end, span.logical_range.start,
                         span.logical_range.end)) {
      return std::unexpected(impossible_shrink(cur.file_id, cur.logical_range, span.logical_range));
    }
    ops.emplace_back(Shrink{std::move(cur), span.logical_range});
  }
  if (delete_left) {
    for (auto& [key, span] : current) ops.emplace_back(Delete{std::move(span)});
    current.clear();
  }
  return {};
}

// The sort key of one operation.
struct OperationKey {
  std::uint8_t group = 0;   // stable spans, column spans, ingest buffers, index sets
  std::uint8_t action = 0;  // delete, create, shrink or append
  std::uint64_t order_within_tick = 0;
  FileId file_id;
  std::size_t generated = 0;

  // Group decides first, then action, so within a group deletes precede creates, and creates
  // precede shrinks or appends. order_within_tick stays zero for everything but ingest buffers,
  // and generated settles the remaining ties.
  friend bool operator<(const OperationKey& a, const OperationKey& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.action != b.action) return a.action < b.action;
    if (a.order_within_tick != b.order_within_tick)
      return a.order_within_tick < b.order_within_tick;
    if (a.file_id != b.file_id) return a.file_id < b.file_id;
    return a.generated < b.generated;
  }
};

OperationKey key_of(const ManifestOperation& op, std::size_t generated) {
  // Group and action per variant, in variant order.
  static constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 11> kGroupAction = {{
      {2, 1},  // CreateIngestBuf
      {2, 2},  // AppendIngestBuf
      {2, 0},  // DeleteIngestBuf
      {0, 1},  // CreateStableSpan
      {0, 2},  // ShrinkStableSpan
      {0, 0},  // DeleteStableSpan
      {3, 1},  // CreateStableSpanIndexSet
      {3, 0},  // DeleteStableSpanIndexSet
      {1, 1},  // CreateColumnSpan
      {1, 2},  // ShrinkColumnSpan
      {1, 0},  // DeleteColumnSpan
  }};
  OperationKey k;
  // The lookup goes by variant index, so adding or moving an alternative of ManifestOperation
  // needs the same change in the table. ShrinkStableSpan, for example, has index 4 and gets group
  // 0, action 2.
  std::tie(k.group, k.action) = kGroupAction[op.value.index()];
  if (const auto* o = std::get_if<MO::CreateIngestBuf>(&op.value)) {
    k.order_within_tick = o->buf.order_within_tick;
  } else if (const auto* a = std::get_if<MO::AppendIngestBuf>(&op.value)) {
    k.order_within_tick = a->buf.order_within_tick;
  } else if (const auto* d = std::get_if<MO::DeleteIngestBuf>(&op.value)) {
    k.order_within_tick = d->buf.order_within_tick;
  }
  k.file_id = op.file_id();
  k.generated = generated;
  return k;
}

}  // namespace

// A number and a text can be equal, but the two directions differ. A current number is compared
// with the parsed target text, so 7 matches "+7"; a current text must be exactly the formatted
// target number, so "+7" does not match 7.
bool document_collection_values_equal(const DocumentCollectionValue& current,
                                      const DocumentCollectionValue& target) {
  const auto* cur_number = std::get_if<u128>(&current);
  const auto* tgt_number = std::get_if<u128>(&target);
  if (cur_number && tgt_number) return *cur_number == *tgt_number;
  if (!cur_number && !tgt_number)
    return std::get<std::string>(current) == std::get<std::string>(target);
  if (cur_number) {
    const auto read = read_decimal_text(std::get<std::string>(target));
    return read && *read == *cur_number;
  }
  return std::get<std::string>(current) == format_u128(*tgt_number);
}

std::size_t SnapshotKeyHash::operator()(const SnapshotKey& key) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.file_id.bytes.data(), 8);
  std::memcpy(&low, key.file_id.bytes.data() + 8, 8);
  const std::uint64_t seed = process_seed();
  // The id enters as two 8-byte halves and the schema goes into the top byte of the mixed word.
  // The result depends on the process seed and the host byte order, so it is of use only inside
  // this process.
  return mix64(mix64(low ^ seed) ^ high ^ (static_cast<std::uint64_t>(key.schema) << 56)) ^
         mix64(high + seed);
}

std::size_t SnapshotNameHash::operator()(const std::string& name) const noexcept {
  const std::uint64_t seed = process_seed();
  // The hash yields 32 bits, which the seed and mix64 spread over the whole word. Names with the
  // same 32-bit hash still collide, and the map then tells them apart by comparison.
  return mix64(murmur3_x86_32(name, static_cast<std::uint32_t>(seed)) ^ seed);
}

void ReplicationSnapshot::add_document_collection(std::string name, DocumentCollectionValue value) {
  document_collections.insert_or_assign(std::move(name), std::move(value));
}

void ReplicationSnapshot::add_stable_span(StableSpanSnapshot span) {
  // The key is built first because the next line moves span away. A second span with the same
  // schema and file id replaces the first; the other file add methods work the same way.
  const SnapshotKey key{span.schema, span.file_id};
  stable_spans.insert_or_assign(key, std::move(span));
}

void ReplicationSnapshot::add_index_set(IndexSetSnapshot index) {
  const SnapshotKey key{index.schema, index.file_id};
  index_sets.insert_or_assign(key, std::move(index));
}

void ReplicationSnapshot::add_ingest_buf(IngestBufSnapshot buf, std::uint64_t length) {
  const SnapshotKey key{buf.schema, buf.file_id};
  ingest_bufs.insert_or_assign(key, IngestBufSnapshotEntry{std::move(buf), length});
}

void ReplicationSnapshot::add_column_span(ColumnSpanSnapshot span) {
  const SnapshotKey key{span.schema, span.file_id};
  column_spans.insert_or_assign(key, std::move(span));
}

namespace {
// Hands the entry over and removes it, so a second take of the same key returns nullopt. build
// relies on this to tell leftovers from matches.
template <class V>
std::optional<V> take(ReplicationSnapshot::Map<V>& map, const SnapshotKey& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  std::optional<V> v(std::move(it->second));
  map.erase(it);
  return v;
}
}  // namespace

std::optional<StableSpanSnapshot> ReplicationSnapshot::take_stable_span(const SnapshotKey& key) {
  return take(stable_spans, key);
}
std::optional<IndexSetSnapshot> ReplicationSnapshot::take_index_set(const SnapshotKey& key) {
  return take(index_sets, key);
}
std::optional<IngestBufSnapshotEntry> ReplicationSnapshot::take_ingest_buf(const SnapshotKey& key) {
  return take(ingest_bufs, key);
}
std::optional<ColumnSpanSnapshot> ReplicationSnapshot::take_column_span(const SnapshotKey& key) {
  return take(column_spans, key);
}

// current comes by value because matching consumes it, while target is only copied from. An
// impossible shrink in either span comparison abandons the whole diff, so no partial list of
// operations gets out.
std::expected<ReplicationSnapshotDiff, SnapshotDiffError> ReplicationSnapshot::build(
    const ReplicationSnapshot& target, ReplicationSnapshot current,
    const ReplicationSnapshotBuildOptions& options) {
  ReplicationSnapshotDiff diff;

  // Document collections: a changed or new value is taken over; one only the current store
  // holds stays.
  for (const auto& [name, value] : target.document_collections) {
    const auto it = current.document_collections.find(name);
    if (it != current.document_collections.end() &&
        document_collection_values_equal(it->second, value)) {
      continue;
    }
    diff.document_collections.push_back({name, value});
  }

  auto& ops = diff.operations;
  if (auto r = compare_spans<MO::CreateStableSpan, MO::DeleteStableSpan, MO::ShrinkStableSpan>(
          target.stable_spans, current.stable_spans, options.replace_stable_spans,
          options.delete_stable_spans, ops);
      !r) {
    return std::unexpected(std::move(r.error()));
  }

  // Index sets never change in place: one is there or not.
  for (const auto& [key, index] : target.index_sets) {
    if (!current.take_index_set(key)) ops.emplace_back(MO::CreateStableSpanIndexSet{index});
  }
  if (options.delete_index_sets) {
    for (auto& [key, index] : current.index_sets)
      ops.emplace_back(MO::DeleteStableSpanIndexSet{std::move(index)});
    current.index_sets.clear();
  }

  // Ingest buffers only grow: a longer one is appended to, unless replacing is asked; a shorter
  // one cannot be brought back by appending and is replaced whole.
  for (const auto& [key, entry] : target.ingest_bufs) {
    auto cur = current.take_ingest_buf(key);
    if (!cur) {
      ops.emplace_back(MO::CreateIngestBuf{entry.buf, entry.length});
    } else if (cur->length == entry.length) {
      continue;
    } else if (cur->length < entry.length && !options.replace_ingest_bufs) {
      // Only the missing tail is described: with 100 bytes held and 160 in the target, the range
      // is 100 to 160.
      ops.emplace_back(MO::AppendIngestBuf{entry.buf, ByteRange{cur->length, entry.length}});
    } else {
      ops.emplace_back(MO::DeleteIngestBuf{std::move(cur->buf)});
      ops.emplace_back(MO::CreateIngestBuf{entry.buf, entry.length});
    }
  }
  if (options.delete_ingest_bufs) {
    for (auto& [key, entry] : current.ingest_bufs)
      ops.emplace_back(MO::DeleteIngestBuf{std::move(entry.buf)});
    current.ingest_bufs.clear();
  }

  if (auto r = compare_spans<MO::CreateColumnSpan, MO::DeleteColumnSpan, MO::ShrinkColumnSpan>(
          target.column_spans, current.column_spans, options.replace_column_spans,
          options.delete_column_spans, ops);
      !r) {
    return std::unexpected(std::move(r.error()));
  }

  sort_manifest_operations(ops);
  return diff;
}

void sort_manifest_operations(std::vector<ManifestOperation>& ops) {
  // Each key once; the generation index makes every key distinct, so any sort gives the one
  // stable order. Short lists (the usual exchange) go by insertion.
  std::vector<std::pair<OperationKey, std::size_t>> keys;
  keys.reserve(ops.size());
  // The original index travels beside each key, so after sorting keys[p].second names the
  // operation that belongs at position p. The operations themselves have not moved yet.
  for (std::size_t i = 0; i < ops.size(); ++i) keys.emplace_back(key_of(ops[i], i), i);
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (keys.size() <= 20) {
    for (std::size_t i = 1; i < keys.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(keys[j], keys[j - 1]); --j)
        std::swap(keys[j], keys[j - 1]);
    }
  } else {
    std::sort(keys.begin(), keys.end(), less);
  }
  // Apply the permutation in place, one cycle at a time.
  std::vector<bool> placed(ops.size(), false);
  for (std::size_t start = 0; start < ops.size(); ++start) {
    // A position that is already right, or was filled by an earlier cycle, is skipped; otherwise
    // its operation would be moved a second time.
    if (placed[start] || keys[start].second == start) {
      placed[start] = true;
      continue;
    }
    // Holding one operation aside opens a gap, and each move fills the gap and opens the next one
    // at its source. For operations C, A, B the sorted indices are 1, 2, 0: A moves to 0, B to 1,
    // and the held C closes the cycle at 2.
    ManifestOperation held = std::move(ops[start]);
    std::size_t at = start;
    for (;;) {
      placed[at] = true;
      const std::size_t from = keys[at].second;
      if (from == start) {
        ops[at] = std::move(held);
        break;
      }
      ops[at] = std::move(ops[from]);
      at = from;
    }
  }
}

IngestBufSnapshot ingest_buf_snapshot(const IngestBufModel& b, std::uint64_t read_head) {
  IngestBufSnapshot s;
  s.file_id = b.file_id;
  s.tick = b.tick_range;
  s.order_within_tick = b.order_within_tick;
  s.read_head = read_head;
  s.sequence_recover_min = b.sequence_recover_min;
  s.schema = b.schema;
  return s;
}

StableSpanSnapshot stable_span_snapshot(const StableSpanModel& m) {
  StableSpanSnapshot s;
  s.file_id = m.file_id;
  s.file_size = m.file_size;
  s.physical_range = m.physical_range;
  s.physical_count = m.physical_count;
  s.logical_range = m.logical_range;
  s.sequence_recover_max = m.sequence_recover_max;
  s.schema = m.schema;
  return s;
}

ColumnSpanSnapshot column_span_snapshot(const ColumnSpanModel& m) {
  ColumnSpanSnapshot s;
  s.file_id = m.file_id;
  s.file_size = m.file_size;
  s.logical_range = m.logical_range;
  s.physical_range = m.physical_range;
  s.schema = m.schema;
  return s;
}

Result<ReplicationSnapshot, KernelError> ReplicationSnapshot::capture(
    const KernelReadTransaction& view) {
  ReplicationSnapshot out;
  for (const auto& [name, value] : view.params().fmt_fields()) {
    out.add_document_collection(std::string(name), value);
  }
  const KernelModel& model = view.model();
  auto add_bufs = [&](const Ticks& ticks) -> Result<void, KernelError> {
    for (const auto& [range, bufs] : ticks.by_range()) {
      for (const IngestBufModel& b : bufs) {
        std::uint64_t length = 0;
        // The length comes from the first source that has one: the committed length in the write
        // state, then the size set on the model, and the file itself last. A failed stat ends the
        // capture with an error, since build derives append ranges from these lengths.
        if (const IngestBufWriteState* st = view.write_states().find(b.file_id)) {
          length = st->committed_length();
        } else if (b.override_file_size) {
          length = *b.override_file_size;
        } else {
          auto stat = platform::stat_path(b.path);
          if (!stat) return fail(KernelError(KernelError::Kind::ReadMetadata, stat.error()));
          length = stat->size;
        }
        out.add_ingest_buf(ingest_buf_snapshot(b, length), length);
      }
    }
    return {};
  };
  // Stream and series buffers share one map, keyed by schema and file id, whereas their spans go
  // to separate maps.
  OSKEL_TRY(add_bufs(model.stream.ticks()));
  OSKEL_TRY(add_bufs(model.series.ticks()));
  for (const auto& [range, span] : model.stream.spans().by_range()) {
    StableSpanSnapshot s = stable_span_snapshot(span);
    if (span.index_set) {
      IndexSetSnapshot x;
      x.file_id = span.index_set->file_id;
      x.schema = span.index_set->schema;
      // The source is made from s, so this has to happen before s is moved into the snapshot
      // below.
      x.source = IndexSetSource::stable_span(s);
      out.add_index_set(std::move(x));
    }
    out.add_stable_span(std::move(s));
  }
  for (const auto& [range, span] : model.series.spans().by_range()) {
    out.add_column_span(column_span_snapshot(span));
  }
  // Both generations come from the view that filled the maps, so the number and the content belong
  // together.
  out.number = SnapshotNumber{view.file_generation(), view.write_state_generation()};
  return out;
}

}  // namespace oskel::bytes
