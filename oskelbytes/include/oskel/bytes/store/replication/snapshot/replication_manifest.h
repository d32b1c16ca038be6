#pragma once

// The replication manifest a leader hands a follower, and its conversion into the wire record the
// cluster protocol writes.
//
// A manifest says whether it is a full synchronisation, which snapshot it starts from and leads
// to, which named parameters change, and the file operations to apply in order. It keeps its
// operations in a ring buffer (the leader pops applied ones off the front); the wire record holds
// them in a plain list in queue order, front first. Parameter texts are either borrowed (texts
// that live as long as the program, such as parameter names) or owned; the conversion keeps a
// borrowed text borrowed and copies an owned one.
//
// The wire record comes in two forms: the unversioned one of nine fields and the versioned one,
// whose `version` (second, after `is_full_sync`) is "2024.1". Writing either belongs to the
// cluster wire types; this header gives them the record they write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_number.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_records.h"

namespace oskel::bytes {

// The manifest version the versioned wire form announces.
inline constexpr std::string_view kReplicationManifestVersion = "2024.1";

// A text that either borrows a text living as long as the program or owns its bytes.
class ManifestText {
 public:
  ManifestText() = default;
  static ManifestText borrowed(std::string_view text) { return ManifestText(text); }
  static ManifestText owned(std::string text) { return ManifestText(std::move(text)); }

  bool is_borrowed() const noexcept { return std::holds_alternative<std::string_view>(text_); }
  std::string_view view() const noexcept {
    if (const auto* b = std::get_if<std::string_view>(&text_)) return *b;
    return std::get<std::string>(text_);
  }
  // The same borrowed text, or a new owned copy of exactly the owned bytes.
  ManifestText copy() const {
    if (is_borrowed()) return *this;
    return owned(std::string(view()));
  }

  friend bool operator==(const ManifestText& a, const ManifestText& b) noexcept {
    return a.view() == b.view();
  }

 private:
  explicit ManifestText(std::string_view text) : text_(text) {}
  explicit ManifestText(std::string text) : text_(std::move(text)) {}
  std::variant<std::string_view, std::string> text_{std::string_view{}};
};

struct ManifestParam {
  ManifestText name;
  ManifestText value;
  friend bool operator==(const ManifestParam&, const ManifestParam&) = default;
};

// A first-in-first-out queue of manifest operations over a ring buffer: a storage of `capacity`
// slots, the index of the front, and the number of queued operations. The queue grows (doubling,
// unwrapping into the new storage) when full.
class ManifestOperationQueue {
 public:
  ManifestOperationQueue() = default;
  explicit ManifestOperationQueue(std::size_t capacity) : slots_(capacity) {}

  std::size_t size() const noexcept { return length_; }
  bool empty() const noexcept { return length_ == 0; }
  std::size_t capacity() const noexcept { return slots_.size(); }
  std::size_t front_index() const noexcept { return head_; }

  void push_back(ManifestOperation op);
  // Removes and returns the front operation; none when the queue is empty.
  std::optional<ManifestOperation> pop_front();

  // The queued operations as the two contiguous parts of the storage, in queue order: from the
  // front to the end of the storage (or to front + length when the queue does not wrap), then
  // from the start of the storage for the rest (empty when it does not wrap).
  std::pair<std::span<const std::optional<ManifestOperation>>,
            std::span<const std::optional<ManifestOperation>>>
  as_slices() const noexcept;

 private:
  std::vector<std::optional<ManifestOperation>> slots_;
  std::size_t head_ = 0;
  std::size_t length_ = 0;
};

// The wire record of a manifest, unversioned (nine fields) or versioned (`version` set).
struct ReplicationManifestWire {
  bool is_full_sync = false;
  std::optional<std::string> version;
  std::optional<SnapshotNumber> from_snapshot;
  ReplicationGroupId replication_group;
  std::uint64_t cluster_generation = 0;
  std::uint64_t max_ingest_buf_ordering = 0;
  FileId leader;
  SnapshotNumber to_snapshot;
  std::vector<ManifestParam> params;
  std::vector<ManifestOperation> ops;

  friend bool operator==(const ReplicationManifestWire&, const ReplicationManifestWire&) = default;
};

struct ReplicationManifest {
  bool is_full_sync = false;
  std::optional<SnapshotNumber> from_snapshot;
  ReplicationGroupId replication_group;
  std::uint64_t cluster_generation = 0;
  std::uint64_t max_ingest_buf_ordering = 0;
  FileId leader;  // the leader's instance id
  SnapshotNumber to_snapshot;
  std::vector<ManifestParam> params;
  ManifestOperationQueue ops;

  // The versioned wire record: `version` "2024.1", the parameters and the operations copied, the
  // other fields as they are. The manifest is left unchanged. Never fails.
  ReplicationManifestWire to_versioned_wire() const;
  // The same without `version`.
  ReplicationManifestWire to_wire() const;
};

// Appends a copy of every entry, in order, to `out` (whose capacity the caller reserved).
void copy_manifest_params(std::span<const ManifestParam> params, std::vector<ManifestParam>& out);
// The operations in queue order, front first, in a list allocated for exactly their number.
std::vector<ManifestOperation> copy_manifest_ops(const ManifestOperationQueue& ops);
// The operation as the wire list's element: the same kind with every field value.
ManifestOperation manifest_operation_to_wire(const ManifestOperation& op);

}  // namespace oskel::bytes
