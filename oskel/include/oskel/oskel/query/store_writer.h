#pragma once

// A store writer: the namespace it writes into, the write transaction its writes enlist in, and
// a cache from object name to the object's "update" operations. The writer holds at most one
// enlistment (the store's write transaction, shared by the event stream and the metric series,
// or one document collection's); a write that would need another is refused and the held one
// stays usable. The store's write lock is held from the first enlistment until the writer
// commits or aborts. A name is resolved and its
// capability taken once per writer; later writes to the same name cost one hash-map lookup and no
// namespace lock. Entries are never refreshed or removed, so a writer keeps writing into the
// object it first found under a name even if the name is later bound to another object. Names
// match byte for byte (`Stream` and `stream` differ). A writer is used by one thread only.

#include <memory>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::query {

class StoreWriter {
 public:
  // What a write goes through: the writer's enlistments and the object's operations.
  struct Target {
    runtime::WriteTransaction& enlistments;
    runtime::WriteJsonRecordsOperations& operations;
  };

  explicit StoreWriter(runtime::NamespaceHandle store) : store_(std::move(store)) {}
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // The target for the object named `name`. Errors, which leave the cache unchanged: "{} is not
  // registered", "attempt to use a closed namespace", and "the object does not provide the {}
  // capability" for an object without "update".
  Result<Target> writer_for(std::string_view name);

  runtime::WriteTransaction& enlistments() { return enlistments_; }
  // Drain the enlistments and commit each (the first error wins), or abort each. The writer can
  // write again afterwards, beginning a new enlistment at its next write.
  Result<void> commit_enlistments() { return enlistments_.commit_enlistments(); }
  Result<void> abort_enlistments() { return enlistments_.abort_enlistments(); }
  const runtime::NamespaceHandle& store() const { return store_; }
  std::size_t cached_names() const { return cache_.size(); }
  bool completed() const { return completed_; }
  void set_completed() { completed_ = true; }

 private:
  using Operations = std::unique_ptr<runtime::WriteJsonRecordsOperations>;
  runtime::NamespaceHandle store_;
  runtime::WriteTransaction enlistments_;
  boost::unordered_flat_map<std::string, Operations, runtime::namespace_detail::SeededHash,
                            runtime::namespace_detail::NameEqual>
      cache_;
  bool completed_ = false;
};

}  // namespace oskel::query
