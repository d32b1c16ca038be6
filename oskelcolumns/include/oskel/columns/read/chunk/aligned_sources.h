#pragma once

// Sources combined from cursors.
//
// `InterleavedCursors` reads two sources whose rows never coincide as one, run after run in row
// order; two runs sharing a row are "unexpected collision between interleaved cursors".
//
// The aligned sources read any number of cursors side by side (aligned_cursors.h) and turn each
// merged run's values into one result: `ObjectRunSource` an object of the members whose columns
// have a value there (the cursors' slots index the member names), `ConditionRunSource` whether a
// condition is true, `ExpressionRunSource` an expression's value (none when it is absent). Values
// live in the slots for one merged run only; results are owned.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/columns/project/row_expression.h"
#include "oskel/columns/read/chunk/aligned_cursors.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_cursor.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/std/error.h"
#include "oskel/value/value/members.h"
#include "oskel/value/value/value.h"
#include "oskel/value/value/value_slots.h"

namespace oskel::columns {

// The capacity of the chunk of a cursor over assembled objects.
inline constexpr std::uint64_t kObjectChunkCapacity = 128;

class InterleavedCursors final : public RunSource {
 public:
  // A finished cursor leaves its side empty.
  InterleavedCursors(std::optional<RunCursor> first, std::optional<RunCursor> second);
  Result<bool> fill(ValueChunk& chunk) override;

 private:
  std::optional<RunCursor> first_;
  std::optional<RunCursor> second_;
};

// The whole record of every selected row: the runs of `inner` (the records assembled from the
// span's columns) and an empty object on each selected row none of them covers. Every record of a
// span is an object, and one without members leaves no value in any column.
class DocumentRunSource final : public RunSource {
 public:
  DocumentRunSource(BoxedRunSource inner, RowMask mask);
  Result<bool> fill(ValueChunk& chunk) override;

 private:
  BoxedRunSource pending_;  // the inner source until the first fill opens its cursor
  std::optional<RunCursor> inner_;
  MaskStretches stretches_;
  // The rest [start_, end_) of the current stretch; every row before `covered_` was handed out.
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t covered_ = 0;
};

class ObjectRunSource final : public RunSource {
 public:
  // `names[slot]` is the member name of the cursor with that slot.
  ObjectRunSource(AlignedCursors cursors, std::vector<std::string> names)
      : cursors_(std::move(cursors)), names_(std::move(names)) {}
  Result<bool> fill(ValueChunk& chunk) override;

 private:
  AlignedCursors cursors_;
  std::vector<std::string> names_;
  value::MemberList members_;
};

// The slots of the aligned evaluations, emptied after every merged run.
class AlignedSlots {
 public:
  explicit AlignedSlots(std::size_t width) { slots_.push_missing(width); }
  void set(std::uint64_t slot, value::Value v) {
    slots_.set(static_cast<std::size_t>(slot), std::move(v));
    touched_.push_back(slot);
  }
  std::span<const value::Value> row() const { return slots_.slots(); }
  void empty() {
    for (std::uint64_t slot : touched_)
      slots_.set(static_cast<std::size_t>(slot), value::Value::absent());
    touched_.clear();
  }

 private:
  value::ValueSlots slots_;
  std::vector<std::uint64_t> touched_;
};

template <RowExpression Expr>
class ConditionRunSource final : public ConditionSource {
 public:
  ConditionRunSource(AlignedCursors cursors, std::size_t width, Expr condition)
      : cursors_(std::move(cursors)), slots_(width), condition_(std::move(condition)) {}
  Result<bool> fill(ConditionChunk& chunk) override {
    while (chunk.has_capacity() && !cursors_.empty()) {
      auto run = cursors_.next_aligned_run(
          [&](std::uint64_t slot, value::Value v) { slots_.set(slot, std::move(v)); });
      if (!run) {
        slots_.empty();
        return fail(std::move(run).error());
      }
      const value::Value result = condition_.evaluate(slots_.row());
      const bool matched = result.is_present() && result.is_bool() && result.as_bool();
      slots_.empty();
      chunk.push((*run)->row, (*run)->count, matched);
    }
    return cursors_.empty();
  }

 private:
  AlignedCursors cursors_;
  AlignedSlots slots_;
  Expr condition_;
};

template <RowExpression Expr>
class ExpressionRunSource final : public RunSource {
 public:
  ExpressionRunSource(AlignedCursors cursors, std::size_t width, Expr expression)
      : cursors_(std::move(cursors)), slots_(width), expression_(std::move(expression)) {}
  Result<bool> fill(ValueChunk& chunk) override {
    while (chunk.has_capacity() && !cursors_.empty()) {
      auto run = cursors_.next_aligned_run(
          [&](std::uint64_t slot, value::Value v) { slots_.set(slot, std::move(v)); });
      if (!run) {
        slots_.empty();
        return fail(std::move(run).error());
      }
      // The result may borrow from the slots, which are emptied now.
      value::Value result = expression_.evaluate(slots_.row());
      if (result.is_present()) result = std::move(result).into_owned_tree();
      slots_.empty();
      if (result.is_present()) chunk.push((*run)->row, (*run)->count, std::move(result));
    }
    return cursors_.empty();
  }

 private:
  AlignedCursors cursors_;
  AlignedSlots slots_;
  Expr expression_;
};

}  // namespace oskel::columns
