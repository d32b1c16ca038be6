#pragma once

// The delete statement over a document collection: a document scan whose consumer deletes the
// documents a predicate selects, inside one collection write.
//
// The transaction holds the scan's reader, the statement's id range and raw pre-filter, and the
// collection writer. Each step hands one document to the predicate: a document outside the id
// range goes on without its payload, inside it the pre-filter decides whether the payload goes
// with it; the predicate answers delete or keep. `finish` commits the writer and then completes
// the reader whatever the commit answered; dropping the transaction before a successful finish
// aborts the writer, so a failed statement deletes nothing.
//
// What it needs of the collection: the reader of the scan (`DocumentCursor`, plus `complete()` to
// release its read) and a writer with `remove(id)`, `commit()` and `abort()`.

#include <concepts>
#include <optional>
#include <utility>

#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/docs/document_step.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// A result of nothing whose error is an engine `Error` or turns into one (a collection's table
// errors do).
template <class R>
concept VoidOutcome = std::same_as<R, Result<void>> || requires(R r) {
  requires std::same_as<typename R::value_type, void>;
  { std::move(r).error().to_error() } -> std::convertible_to<Error>;
};

// The outcome as an engine result, the error turned into an `Error`.
template <VoidOutcome R>
Result<void> plain_outcome(R r) {
  if constexpr (std::same_as<R, Result<void>>) {
    return r;
  } else {
    if (r) return {};
    return std::unexpected(std::move(r).error().to_error());
  }
}

template <class C>
concept CompletableDocumentCursor = DocumentCursor<C> && requires(C& c) {
  { c.complete() } -> VoidOutcome;
};

template <class W>
concept DocumentRemover = requires(W& w, u128 id) {
  { w.remove(id) } -> VoidOutcome;
  { w.commit() } -> VoidOutcome;
  { w.abort() } -> std::same_as<void>;
};

template <CompletableDocumentCursor Cursor, DocumentRemover Writer, class Filter = PassAll>
class DocumentDeleteTransaction {
 public:
  DocumentDeleteTransaction(Cursor reader, IdBound lower, IdBound upper, Writer writer,
                            Filter filter = {})
      : reader_(std::move(reader)),
        writer_(std::move(writer)),
        filter_{lower, upper, std::move(filter)} {}
  DocumentDeleteTransaction(const DocumentDeleteTransaction&) = delete;
  DocumentDeleteTransaction& operator=(const DocumentDeleteTransaction&) = delete;
  ~DocumentDeleteTransaction() {
    if (!committed_) writer_.abort();
  }

  // One document: whether one was handed on. `predicate(const DecodedRecord&) -> Result<bool>`
  // answers true to delete it; its error and the writer's end the step.
  template <class Predicate>
  Result<bool> delete_step(Predicate&& predicate) {
    auto consumer = [&](const DecodedRecord& record) -> Result<void> {
      const bool remove = OSKEL_TRY(predicate(record));
      if (remove) OSKEL_TRY(plain_outcome(writer_.remove(record.id)));
      return {};
    };
    auto r = document_next_record(reader_, decoding_, filter_, consumer);
    if (!r) return std::unexpected(r.error().to_error());
    return *r == ReadStep::HandedOn;
  }

  // Commits the writer, then completes the reader; the commit's error comes first. Only a
  // finish that succeeds keeps the deletions.
  Result<void> finish() {
    auto committed = plain_outcome(writer_.commit());
    auto completed = plain_outcome(reader_.complete());
    if (!committed) return committed;
    if (!completed) return completed;
    committed_ = true;
    return {};
  }

  bool committed() const { return committed_; }
  Cursor& reader() { return reader_; }
  Writer& writer() { return writer_; }

 private:
  Cursor reader_;
  Writer writer_;
  IdRangePreFilter<Filter> filter_;
  DocumentDecoding decoding_;
  bool committed_ = false;
};

}  // namespace oskel::bytes
