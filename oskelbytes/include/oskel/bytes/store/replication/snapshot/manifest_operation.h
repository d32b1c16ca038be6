#pragma once

// How one file of a follower must change to match its leader (`ManifestOperation`), and the file
// part of the cluster's replication operations (`Kind`). The variant order is part of the wire
// form: the index of a variant is its place in the lists below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_records.h"

namespace oskel::bytes {

struct ManifestOperation {
  // The follower must have this ingest buffer, `src_len` bytes long on the source.
  struct CreateIngestBuf {
    IngestBufSnapshot buf;
    std::uint64_t src_len = 0;
    friend bool operator==(const CreateIngestBuf&, const CreateIngestBuf&) = default;
  };
  // The follower's copy of the buffer grows by the bytes [range.start, range.end).
  struct AppendIngestBuf {
    IngestBufSnapshot buf;
    ByteRange range;
    friend bool operator==(const AppendIngestBuf&, const AppendIngestBuf&) = default;
  };
  struct DeleteIngestBuf {
    IngestBufSnapshot buf;
    friend bool operator==(const DeleteIngestBuf&, const DeleteIngestBuf&) = default;
  };
  struct CreateStableSpan {
    StableSpanSnapshot span;
    friend bool operator==(const CreateStableSpan&, const CreateStableSpan&) = default;
  };
  // The span's logical range becomes `range`.
  struct ShrinkStableSpan {
    StableSpanSnapshot span;
    StableSpanLogicalRange range;
    friend bool operator==(const ShrinkStableSpan&, const ShrinkStableSpan&) = default;
  };
  struct DeleteStableSpan {
    StableSpanSnapshot span;
    friend bool operator==(const DeleteStableSpan&, const DeleteStableSpan&) = default;
  };
  struct CreateStableSpanIndexSet {
    IndexSetSnapshot index;
    friend bool operator==(const CreateStableSpanIndexSet&,
                           const CreateStableSpanIndexSet&) = default;
  };
  struct DeleteStableSpanIndexSet {
    IndexSetSnapshot index;
    friend bool operator==(const DeleteStableSpanIndexSet&,
                           const DeleteStableSpanIndexSet&) = default;
  };
  struct CreateColumnSpan {
    ColumnSpanSnapshot span;
    friend bool operator==(const CreateColumnSpan&, const CreateColumnSpan&) = default;
  };
  // The column span's logical range becomes `range`.
  struct ShrinkColumnSpan {
    ColumnSpanSnapshot span;
    ColumnSpanLogicalRange range;
    friend bool operator==(const ShrinkColumnSpan&, const ShrinkColumnSpan&) = default;
  };
  struct DeleteColumnSpan {
    ColumnSpanSnapshot span;
    friend bool operator==(const DeleteColumnSpan&, const DeleteColumnSpan&) = default;
  };

  using Value =
      std::variant<CreateIngestBuf, AppendIngestBuf, DeleteIngestBuf, CreateStableSpan,
                   ShrinkStableSpan, DeleteStableSpan, CreateStableSpanIndexSet,
                   DeleteStableSpanIndexSet, CreateColumnSpan, ShrinkColumnSpan, DeleteColumnSpan>;
  Value value;

  template <class V>
  requires std::is_constructible_v<Value, V&&> ManifestOperation(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: a variant converts implicitly

  // The variant names, in variant order (the JSON tags).
  static constexpr std::array<std::string_view, 11> kNames = {
      "CreateIngestBuf",          "AppendIngestBuf",          "DeleteIngestBuf",
      "CreateStableSpan",         "ShrinkStableSpan",         "DeleteStableSpan",
      "CreateStableSpanIndexSet", "DeleteStableSpanIndexSet", "CreateColumnSpan",
      "ShrinkColumnSpan",         "DeleteColumnSpan"};

  std::string_view name() const { return kNames[value.index()]; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(value);
  }
  // The file the operation changes: the index set's own id for index set operations.
  const FileId& file_id() const;
  // "CreateIngestBuf { buf: IngestBufSnapshot { .. }, src_len: 150 }".
  std::string text() const;

  friend bool operator==(const ManifestOperation&, const ManifestOperation&) = default;
};

// The file part of a replication operation of the cluster messages.
struct Kind {
  struct IngestBuf {
    IngestBufSnapshot buf;
    friend bool operator==(const IngestBuf&, const IngestBuf&) = default;
  };
  struct StableSpan {
    StableSpanSnapshot span;
    friend bool operator==(const StableSpan&, const StableSpan&) = default;
  };
  struct StableSpanIndexSet {
    IndexSetSnapshot index;
    friend bool operator==(const StableSpanIndexSet&, const StableSpanIndexSet&) = default;
  };
  struct ColumnSpan {
    ColumnSpanSnapshot span;
    friend bool operator==(const ColumnSpan&, const ColumnSpan&) = default;
  };

  using Value = std::variant<IngestBuf, StableSpan, StableSpanIndexSet, ColumnSpan>;
  Value value;

  template <class V>
  requires std::is_constructible_v<Value, V&&> Kind(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: a variant converts implicitly

  static constexpr std::array<std::string_view, 4> kNames = {"IngestBuf", "StableSpan",
                                                             "StableSpanIndexSet", "ColumnSpan"};
  std::string_view name() const { return kNames[value.index()]; }

  friend bool operator==(const Kind&, const Kind&) = default;
};

// What a replication operation does with its file.
struct Action {
  // Copy the bytes `chunk` of the source file, which is `src_len` bytes long.
  struct Write {
    std::uint64_t src_len = 0;
    ByteRange chunk;
    friend bool operator==(const Write&, const Write&) = default;
  };
  struct Delete {
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  // Record the metadata `kind` gives for the file (a narrowed span).
  struct UpdateMetadata {
    Kind kind;
    friend bool operator==(const UpdateMetadata&, const UpdateMetadata&) = default;
  };

  using Value = std::variant<Write, Delete, UpdateMetadata>;
  Value value;

  template <class V>
  requires std::is_constructible_v<Value, V&&> Action(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: a variant converts implicitly

  static constexpr std::array<std::string_view, 3> kNames = {"Write", "Delete", "UpdateMetadata"};
  std::string_view name() const { return kNames[value.index()]; }

  friend bool operator==(const Action&, const Action&) = default;
};

// One step of a snapshot exchange on one file: the file with the metadata the leader records for
// it, and what to do with it.
struct ReplicationOperation {
  Kind kind;
  Action action;
  friend bool operator==(const ReplicationOperation&, const ReplicationOperation&) = default;
};

// The file a manifest operation names, as the `Kind` of the replication operation that serves it.
// A shrink names the narrowed span (its new logical range).
Kind kind_of(const ManifestOperation& op);
// The file id a kind names: the index set's own id for an index set.
const FileId& kind_file_id(const Kind& kind);

// ---- Forms of the older snapshot protocol ---------------------------------------------------

// The plain [start, end) range of the older forms.
struct LegacyRangeTag {
  static constexpr std::string_view kName = "Range";
};
using LegacyRange = KeyRange<LegacyRangeTag>;

// The older ingest buffer record.
struct LegacyIngestBuf {
  FileId id;
  LegacyRange range;
  std::uint64_t order_within_tick = 0;
  friend bool operator==(const LegacyIngestBuf&, const LegacyIngestBuf&) = default;
};

// The names of the older manifest operations (no column spans; `TruncateIngestBuf` exists only
// here). Their payloads belong to the older protocol's messages.
enum class LegacyManifestOperationName : std::uint8_t {
  CreateIngestBuf,
  AppendIngestBuf,
  TruncateIngestBuf,
  DeleteIngestBuf,
  CreateStableSpan,
  ShrinkStableSpan,
  DeleteStableSpan,
  CreateStableSpanIndexSet,
  DeleteStableSpanIndexSet,
};
inline constexpr std::array<std::string_view, 9> kLegacyManifestOperationNames = {
    "CreateIngestBuf",  "AppendIngestBuf",          "TruncateIngestBuf",
    "DeleteIngestBuf",  "CreateStableSpan",         "ShrinkStableSpan",
    "DeleteStableSpan", "CreateStableSpanIndexSet", "DeleteStableSpanIndexSet"};

// The older file part of a replication operation.
struct LegacyKind {
  struct IngestBuf {
    LegacyIngestBuf buf;
    friend bool operator==(const IngestBuf&, const IngestBuf&) = default;
  };
  struct StableSpan {
    FileId id;
    StableSpanPhysicalRange physical_range;
    StableSpanLogicalRange logical_range;
    std::uint64_t physical_count = 0;
    friend bool operator==(const StableSpan&, const StableSpan&) = default;
  };
  struct StableSpanIndexSet {
    FileId index_set_id;
    FileId span_id;
    friend bool operator==(const StableSpanIndexSet&, const StableSpanIndexSet&) = default;
  };

  using Value = std::variant<IngestBuf, StableSpan, StableSpanIndexSet>;
  Value value;

  template <class V>
  requires std::is_constructible_v<Value, V&&> LegacyKind(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: a variant converts implicitly

  static constexpr std::array<std::string_view, 3> kNames = {"IngestBuf", "StableSpan",
                                                             "StableSpanIndexSet"};
  std::string_view name() const { return kNames[value.index()]; }

  friend bool operator==(const LegacyKind&, const LegacyKind&) = default;
};

}  // namespace oskel::bytes
