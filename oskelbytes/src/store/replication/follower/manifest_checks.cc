#include "oskel/bytes/store/replication/follower/manifest_checks.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/std/overload.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

namespace {

using MO = ManifestOperation;
using Fault = std::optional<std::string>;

ReplicationFollowerError refused(std::string description) {
  return ReplicationFollowerError::invalid_manifest(std::move(description));
}

std::string name_of(std::string_view what, const FileId& id) {
  return std::string(what) + " " + file_id_text(id);
}

// A range of a record: neither inverted nor the zero range, which stands for none.
template <class Range>
Fault range_fault(const std::string& who, std::string_view which, const Range& r) {
  if (r.end < r.start) {
    return who + " has an inverted " + std::string(which) + " range " +
           key_range_text(r.start, r.end);
  }
  if (r.is_zero()) return who + " has no " + std::string(which) + " range";
  return std::nullopt;
}

Fault tick_fault(const IngestBufSnapshot& b) {
  const std::string who = name_of("ingest buffer", b.file_id);
  if (b.schema == Schema::Docs) return who + " belongs to the docs schema, which has no ticks";
  if (b.tick.tick_interval == 0) return who + " has a tick of no width";
  // Only the last tick of the key space may end at its end; none reaches past it.
  const u128 end = b.tick.start + b.tick.tick_interval;
  if (end < b.tick.start && end != 0) return who + "'s tick reaches past the end of the key space";
  return std::nullopt;
}

Fault stable_span_fault(const StableSpanSnapshot& s) {
  const std::string who = name_of("stable span", s.file_id);
  if (s.schema != Schema::Stream) {
    return who + " belongs to the " + std::string(schema_text(s.schema)) +
           " schema, which has no stable spans";
  }
  if (auto f = range_fault(who, "logical", s.logical_range)) return f;
  if (auto f = range_fault(who, "physical", s.physical_range)) return f;
  if (s.file_size == 0) return who + " has no bytes";
  // Every event takes bytes of the file.
  if (s.physical_count > s.file_size) {
    return who + " claims " + std::to_string(s.physical_count) + " events in " +
           std::to_string(s.file_size) + " bytes";
  }
  return std::nullopt;
}

Fault column_span_fault(const ColumnSpanSnapshot& s) {
  const std::string who = name_of("column span", s.file_id);
  if (s.schema != Schema::Series) {
    return who + " belongs to the " + std::string(schema_text(s.schema)) +
           " schema, which has no column spans";
  }
  if (auto f = range_fault(who, "logical", s.logical_range)) return f;
  if (auto f = range_fault(who, "physical", s.physical_range)) return f;
  if (s.file_size == 0) return who + " has no bytes";
  return std::nullopt;
}

Fault index_set_fault(const IndexSetSnapshot& x) {
  if (x.schema != Schema::Stream) {
    return name_of("index set", x.file_id) + " belongs to the " +
           std::string(schema_text(x.schema)) + " schema, which has no index sets";
  }
  return stable_span_fault(x.source.span());
}

Fault operation_fault(const ManifestOperation& op) {
  return std::visit(
      Overload{
          [](const MO::CreateIngestBuf& o) { return tick_fault(o.buf); },
          [](const MO::AppendIngestBuf& o) -> Fault {
            if (auto f = tick_fault(o.buf)) return f;
            if (o.range.end < o.range.start) {
              return name_of("ingest buffer", o.buf.file_id) + " has an inverted byte range " +
                     std::to_string(o.range.start) + ".." + std::to_string(o.range.end);
            }
            return std::nullopt;
          },
          [](const MO::DeleteIngestBuf& o) { return tick_fault(o.buf); },
          [](const MO::CreateStableSpan& o) { return stable_span_fault(o.span); },
          [](const MO::ShrinkStableSpan& o) -> Fault {
            if (auto f = stable_span_fault(o.span)) return f;
            return range_fault(name_of("the shrink of stable span", o.span.file_id), "logical",
                               o.range);
          },
          [](const MO::DeleteStableSpan& o) { return stable_span_fault(o.span); },
          [](const MO::CreateStableSpanIndexSet& o) { return index_set_fault(o.index); },
          [](const MO::DeleteStableSpanIndexSet& o) { return index_set_fault(o.index); },
          [](const MO::CreateColumnSpan& o) { return column_span_fault(o.span); },
          [](const MO::ShrinkColumnSpan& o) -> Fault {
            if (auto f = column_span_fault(o.span)) return f;
            return range_fault(name_of("the shrink of column span", o.span.file_id), "logical",
                               o.range);
          },
          [](const MO::DeleteColumnSpan& o) { return column_span_fault(o.span); },
      },
      op.value);
}

// A shrink narrows: the new range meets the current one and does not cover it.
template <class Range>
bool narrows(const Range& now, const Range& next) {
  const u128 s = std::max(now.start, next.start);
  const u128 e = std::min(now.end, next.end);
  const bool apart = s > e || (s == e && !now.is_empty() && !next.is_empty());
  const bool covers = next.start <= now.start && next.end >= now.end;
  return !apart && !covers;
}

// Ticks of different ranges never share a key.
Fault ticks_fault(std::string_view what, const Ticks& ticks) {
  std::optional<TickRange> last;
  for (const auto& [range, bufs] : ticks.by_range()) {
    if (last && range.start < last->end()) {
      return "the " + std::string(what) + " tick " +
             key_range_text(range.start, range.end()) + " overlaps the tick " +
             key_range_text(last->start, last->end());
    }
    last = range;
  }
  return std::nullopt;
}

}  // namespace

IngestBufModel buf_model(const IngestBufSnapshot& b, std::filesystem::path path) {
  IngestBufModel m;
  m.file_id = b.file_id;
  m.path = std::move(path);
  m.tick_range = b.tick;
  m.order_within_tick = b.order_within_tick;
  m.sequence_recover_min = b.sequence_recover_min;
  m.schema = b.schema;
  return m;
}

StableSpanModel span_model(const StableSpanSnapshot& s, std::filesystem::path path) {
  StableSpanModel m;
  m.file_id = s.file_id;
  m.path = std::move(path);
  m.logical_range = s.logical_range;
  m.physical_range = s.physical_range;
  m.file_size = s.file_size;
  m.physical_count = s.physical_count;
  m.sequence_recover_max = s.sequence_recover_max;
  m.schema = s.schema;
  return m;
}

ColumnSpanModel column_model(const ColumnSpanSnapshot& s, std::filesystem::path path) {
  ColumnSpanModel m;
  m.file_id = s.file_id;
  m.path = std::move(path);
  m.logical_range = s.logical_range;
  m.physical_range = s.physical_range;
  m.file_size = s.file_size;
  m.schema = s.schema;
  return m;
}

Result<void, ReplicationFollowerError> check_manifest_records(const ReplicationManifest& manifest,
                                                              const StoreParams& params) {
  const std::vector<ManifestOperation> ops = copy_manifest_ops(manifest.ops);
  for (const ManifestOperation& op : ops) {
    if (auto f = operation_fault(op)) return fail(refused(std::move(*f)));
  }
  StoreParams changed = params;
  for (const ManifestParam& p : manifest.params) {
    if (auto r = StoreParams::set_named(changed, p.name.view(), ParamValue(std::string(p.value.view())));
        !r) {
      return fail(refused("the parameter " + std::string(p.name.view()) + " = " +
                          std::string(p.value.view()) + " cannot be set: " + r.error().message()));
    }
  }
  return {};
}

Result<void, ReplicationFollowerError> check_manifest_outcome(
    std::span<const ManifestOperation> ops, const KernelModel& local) {
  // Copies of the local collections (persistent: the copies share everything left alone).
  Ticks stream_ticks = local.stream.ticks();
  Ticks series_ticks = local.series.ticks();
  Spans<StableSpanModel> stable_spans = local.stream.spans();
  Spans<ColumnSpanModel> column_spans = local.series.spans();
  auto ticks_of = [&](Schema schema) -> Ticks& {
    return schema == Schema::Series ? series_ticks : stream_ticks;
  };
  // Files this manifest creates: a second create of one changes nothing.
  boost::unordered_flat_set<FileId, FileIdHash> created;

  for (const ManifestOperation& op : ops) {
    std::visit(Overload{
                   [&](const MO::DeleteIngestBuf& o) {
                     Ticks& ticks = ticks_of(o.buf.schema);
                     if (ticks.find(o.buf.file_id)) ticks.remove(o.buf.file_id);
                   },
                   [&](const MO::DeleteStableSpan& o) {
                     if (stable_spans.find(o.span.file_id)) stable_spans.remove(o.span.file_id);
                   },
                   [&](const MO::DeleteColumnSpan& o) {
                     if (column_spans.find(o.span.file_id)) column_spans.remove(o.span.file_id);
                   },
                   [](const auto&) {},
               },
               op.value);
  }

  // A buffer the store holds (and keeps) grows in place; any other becomes a new buffer. Series
  // buffers all follow the last column span.
  auto add_buf = [&](const IngestBufSnapshot& b) -> Fault {
    Ticks& ticks = ticks_of(b.schema);
    if (ticks.find(b.file_id) || !created.insert(b.file_id).second) return std::nullopt;
    const std::string who = name_of("ingest buffer", b.file_id);
    if (b.schema == Schema::Series) {
      if (const auto* last = column_spans.by_range().last();
          last != nullptr && b.tick.start < last->first.end) {
        return who + " of the tick " + key_range_text(b.tick.start, b.tick.end()) +
               " lies before the column span " +
               key_range_text(last->first.start, last->first.end);
      }
    }
    if (auto failure = ticks.try_add(buf_model(b))) return who + " cannot join the store: " + *failure;
    return std::nullopt;
  };
  for (const ManifestOperation& op : ops) {
    Fault f = std::visit(
        Overload{
            [&](const MO::CreateIngestBuf& o) { return add_buf(o.buf); },
            [&](const MO::AppendIngestBuf& o) { return add_buf(o.buf); },
            [&](const MO::CreateStableSpan& o) -> Fault {
              if (stable_spans.find(o.span.file_id) || !created.insert(o.span.file_id).second) {
                return std::nullopt;
              }
              if (auto failure = stable_spans.try_add(span_model(o.span))) {
                return name_of("stable span", o.span.file_id) +
                       " cannot join the store: " + *failure;
              }
              return std::nullopt;
            },
            [&](const MO::CreateColumnSpan& o) -> Fault {
              if (column_spans.find(o.span.file_id) || !created.insert(o.span.file_id).second) {
                return std::nullopt;
              }
              const std::string who = name_of("column span", o.span.file_id);
              if (const auto* first = series_ticks.by_range().first();
                  first != nullptr && first->first.start < o.span.logical_range.end) {
                return who + " " +
                       key_range_text(o.span.logical_range.start, o.span.logical_range.end) +
                       " reaches past the series tick " +
                       key_range_text(first->first.start, first->first.end());
              }
              if (auto failure = column_spans.try_add(column_model(o.span))) {
                return who + " cannot join the store: " + *failure;
              }
              return std::nullopt;
            },
            [](const auto&) -> Fault { return std::nullopt; },
        },
        op.value);
    if (f) return fail(refused(std::move(*f)));
  }

  // A shrink of a span the store holds must narrow it.
  auto shrink = [](auto& spans, std::string_view what, const FileId& id,
                   const auto& next) -> Fault {
    const auto* now = spans.find(id);
    if (now == nullptr) return std::nullopt;
    if (!narrows(now->logical_range, next)) {
      return "the shrink of " + std::string(what) + " " + file_id_text(id) + " to " +
             key_range_text(next.start, next.end) + " does not narrow " +
             key_range_text(now->logical_range.start, now->logical_range.end);
    }
    spans.shrink(id, next);
    return std::nullopt;
  };
  for (const ManifestOperation& op : ops) {
    Fault f = std::visit(
        Overload{
            [&](const MO::ShrinkStableSpan& o) {
              return shrink(stable_spans, "stable span", o.span.file_id, o.range);
            },
            [&](const MO::ShrinkColumnSpan& o) {
              return shrink(column_spans, "column span", o.span.file_id, o.range);
            },
            [](const auto&) -> Fault { return std::nullopt; },
        },
        op.value);
    if (f) return fail(refused(std::move(*f)));
  }

  if (auto f = ticks_fault("stream", stream_ticks)) return fail(refused(std::move(*f)));
  if (auto f = ticks_fault("series", series_ticks)) return fail(refused(std::move(*f)));
  return {};
}

}  // namespace oskel::bytes
