#pragma once

// What an index scan asks of the expression runtime: evaluate every declared index on one event
// and mark the terms found on the event's page. The runtime implements `IndexEvaluator`; the scan
// only hands it the decoded event with an `IndexingRequest`.

#include <cstdint>
#include <span>
#include <string_view>

#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/bytes/persistent/index_set/index_set_error.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kIndexEvalDomain{"index evaluation", ErrorCategory::kInternal};

// The evaluator's own failure around a refused hit mark.
class IndexEvalError : public TableError<IndexEvalError> {
 public:
  enum class Kind : int { MarkHit };
  static constexpr const ErrorDomain& kDomain = kIndexEvalDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"MarkHit", "error marking a hit on index {id}", {"id", "source"}},
  };
  static IndexEvalError mark_hit(const IndexId& id, IndexSetError source) {
    Error cause = source.to_error();
    return {Kind::MarkHit, {ErrorText{index_id_text(id)}, std::move(source)}, std::move(cause)};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// Tallies a run keeps while it indexes: values missing, values without a term, hits marked.
struct IndexTallies {
  std::uint64_t missing = 0;
  std::uint64_t without_term = 0;
  std::uint64_t hits = 0;
};

class IndexEvaluator;

// What stays the same for every step of one run.
struct IndexingContext {
  runtime::TaskExecutionContext& task;
  IndexEvaluator& evaluator;
  std::span<const DeclaredIndex> indexes;  // in declaration order
  IndexTallies& tallies;
};

// One event's indexing: the page on which the event's first frame starts, the run's context and
// the builder that receives the hits.
struct IndexingRequest {
  std::uint64_t page = 0;
  IndexingContext& context;
  IndexSetBuilder& builder;

  // Marks `term` of index `id` on the event's page and counts the hit; a refused mark is the
  // evaluator's `MarkHit` error.
  Result<void> mark_hit(const IndexId& id, std::span<const std::uint8_t> term) {
    ++context.tallies.hits;
    if (auto r = builder.mark_hit(id, page, term); !r)
      return fail(IndexEvalError::mark_hit(id, std::move(r).error()).to_error());
    return {};
  }
};

class IndexEvaluator {
 public:
  virtual ~IndexEvaluator() = default;
  // For each declared index of the request's context, in order: evaluates it on the event (a
  // missing value counts `missing` and goes on), derives its term (none counts `without_term`
  // and goes on) and marks it with `request.mark_hit`; the first failure ends the evaluation.
  virtual Result<void> evaluate_event(u128 timestamp, std::string_view event,
                                      IndexingRequest& request) = 0;
};

}  // namespace oskel::bytes
