#pragma once

// Record producers: the consumers of a store read step when the read's expressions need the
// document. The read step decodes each record, applies the byte filter to its raw text and calls
// the producer with the id and the text (or no text when the filter rejected the record); the
// producer reads only the raw-JSON accessor columns its expressions use, evaluates the condition
// and hands the record row to its row stage.
//
// Variants, each in a bookmark form and a plain form:
//   projection only          no condition; one accessor column for the projection;
//   id condition             a condition over the id alone, tested before the text is looked at;
//   shared columns           the condition's accessor columns serve the projection too;
//   condition columns first  the projection's further columns are read only when the condition
//                            holds;
//   whole document           the projection (or the condition) reads `this`: the whole document
//                            is built as an object, only when the condition holds.
// A projection alone may read its further columns only for records its stage does not refuse
// on the first column's members (a composed limited sort).
//
// With a bookmark period, every `every`-th record of a run step that delivered no row produces a
// bookmark row: the projection over a row holding the id alone (the document absent). Its stop
// answer is ignored and it does not count as produced.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/json/tape.h"
#include "oskel/queries/records/record_row.h"
#include "oskel/queries/records/row_stages.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/json/columnar.h"

namespace oskel::queries {

enum class ProducerVariant : std::uint8_t {
  ProjectionOnly,
  IdCondition,
  SharedColumns,
  ConditionColumnsFirst,
  WholeDocument,
};

// The flags a step shares with its run loop.
struct StepFlags {
  bool produced = false;
  bool stop = false;
};

// The bookmark period (at least 1) and its counter, reset at the start of every run step.
struct BookmarkPeriod {
  std::uint32_t every = 1;
  std::uint32_t counter = 0;
};

// What a producer reads of the document: the accessor set (column 0 the condition's members,
// column 1 the projection's further members) or, for the whole document, the slot of `this`.
struct RecordReadPlan {
  ProducerVariant variant = ProducerVariant::ProjectionOnly;
  std::optional<expr::CompiledExpression> condition;
  // The row layout; shared by the condition and the projection.
  RecordLayout layout;
  value::JsonColumnAccessors accessors;
  // The whole document also feeds the condition (the condition reads `this`).
  bool condition_reads_document = false;
  // The condition reads the id; when it does not, the id is converted only for records that
  // pass it.
  bool condition_reads_id = true;
  // Column 0 holds what the stage's own test reads (a projection alone, no condition): the
  // stage may refuse the record before column 1 is read.
  bool further_after_stage_test = false;
};

// A condition that compares one top-level member with a constant, as a test of that member's
// bytes in a direct walk: most records are then decided without building the member's value.
struct RawCondition {
  std::uint32_t node = 0;
  value::RawValueTest test;
};

inline std::optional<RawCondition> raw_condition_of(const RecordReadPlan& plan) {
  if (plan.variant != ProducerVariant::SharedColumns &&
      plan.variant != ProducerVariant::ConditionColumnsFirst) {
    return std::nullopt;
  }
  if (!plan.condition || plan.accessors.column_count() == 0) return std::nullopt;
  const expr::ColumnComparison* c = plan.condition->root().column_comparison();
  if (c == nullptr) return std::nullopt;
  using Op = value::RawValueTest::Op;
  Op op = Op::Eq;
  switch (c->op) {
    case expr::ColumnComparison::Op::Eq: op = Op::Eq; break;
    case expr::ColumnComparison::Op::Ne: op = Op::Ne; break;
    // `500 <= x` is `x >= 500`.
    case expr::ColumnComparison::Op::Lt: op = c->constant_first ? Op::Gt : Op::Lt; break;
    case expr::ColumnComparison::Op::Le: op = c->constant_first ? Op::Ge : Op::Le; break;
    case expr::ColumnComparison::Op::Gt: op = c->constant_first ? Op::Lt : Op::Gt; break;
    case expr::ColumnComparison::Op::Ge: op = c->constant_first ? Op::Le : Op::Ge; break;
  }
  const auto nodes = plan.accessors.nodes();
  for (const std::uint32_t index : plan.accessors.column_nodes(0)) {
    const value::JsonColumnAccessorNode& n = nodes[index];
    if (!n.has_target || n.slot != c->column) continue;
    if (n.level != 0 || n.has_children) return std::nullopt;
    auto test = value::RawValueTest::make(op, c->constant);
    if (!test) return std::nullopt;
    return RawCondition{index, std::move(*test)};
  }
  return std::nullopt;
}

template <class Stage>
class RecordProducer {
 public:
  RecordProducer(RecordReadPlan plan, Stage stage, RecordTask task,
                 std::optional<std::uint32_t> bookmark_every)
      : plan_(std::move(plan)), stage_(std::move(stage)), task_(task) {
    raw_condition_ = raw_condition_of(plan_);
    if (bookmark_every) bookmark_ = BookmarkPeriod{*bookmark_every == 0 ? 1u : *bookmark_every, 0};
  }

  // Called at the start of every run step.
  void begin_step() {
    if (bookmark_) bookmark_->counter = 0;
  }

  Result<void> operator()(const RecordInput& record, StepFlags& flags) {
    bool passed_id = false;
    if (plan_.variant == ProducerVariant::IdCondition) {
      RecordRowClear clear{row_};
      row_.write_id(plan_.layout, record.id);
      if (!condition_holds(*plan_.condition, task_, row_.view())) return {};  // not counted
      passed_id = true;
    }
    if (record.payload) {
      OSKEL_TRY(deliver(record, passed_id, flags));
    }
    if (!bookmark_ || flags.produced) return {};
    if (++bookmark_->counter % bookmark_->every != 0) return {};
    RecordRowClear clear{row_};
    row_.write_id(plan_.layout, record.id);
    auto answer = stage_(task_, row_.view());
    if (!answer) return std::unexpected(std::move(answer).error());
    return {};
  }

  Stage& stage() { return stage_; }
  const RecordReadPlan& plan() const { return plan_; }
  RecordTask& task() { return task_; }
  const std::optional<BookmarkPeriod>& bookmark() const { return bookmark_; }
  // How many records had the accessor set's second column (the projection's further members)
  // read.
  std::uint64_t further_column_reads() const { return further_reads_; }

 private:
  Result<void> deliver(const RecordInput& record, bool passed_id, StepFlags& flags) {
    RecordRowClear clear{row_};
    const bool has_condition = plan_.variant == ProducerVariant::SharedColumns ||
                               plan_.variant == ProducerVariant::ConditionColumnsFirst;
    // A condition that does not read the id is tested first: records it rejects never convert it.
    const bool id_later = has_condition && !plan_.condition_reads_id;
    if (id_later) {
      row_.extend(plan_.layout.slots);
    } else {
      row_.write_id(plan_.layout, record.id);
    }
    std::vector<Value>& slots = row_.slots();
    const std::string_view text = *record.payload;
    if (plan_.variant == ProducerVariant::WholeDocument) {
      if (plan_.accessors.column_count() > 0) {
        auto scanned = plan_.accessors.scan(text, scanner_);
        plan_.accessors.read_column(0, scanned, scratch_, slots);
      }
      // A condition that does not read the document is tested before the document is built.
      if (plan_.condition && !plan_.condition_reads_document &&
          !condition_holds(*plan_.condition, task_, row_.view())) {
        return {};
      }
      auto document = whole_.scan(text, document_scanner_);
      value::WholeJsonObjectReader reader(*plan_.layout.this_col);
      reader.read_column(0, document, document_members_, slots);
      if (plan_.condition && plan_.condition_reads_document &&
          !condition_holds(*plan_.condition, task_, row_.view())) {
        return {};
      }
      (void)passed_id;
      return hand_on(flags);
    }
    const std::size_t columns = plan_.accessors.column_count();
    if (columns > 0) {
      auto scanned = plan_.accessors.scan(text, scanner_);
      bool decided = false;
      if (raw_condition_) {
        std::string_view raw;
        bool plain = false;
        using Walked = value::JsonColumnAccessors::WalkedMember;
        switch (plan_.accessors.walked_member(raw_condition_->node, scanned, raw, plain)) {
          case Walked::NotWalked: break;
          // The member's slot stays absent, and no comparison with an absent value holds.
          case Walked::Absent: return {};
          case Walked::Present:
            if (const std::optional<bool> answer = raw_condition_->test.test(raw, plain)) {
              if (!*answer) return {};
              decided = true;
            }
            break;
        }
      }
      plan_.accessors.read_column(0, scanned, scratch_, slots);
      if (has_condition && !decided && !condition_holds(*plan_.condition, task_, row_.view()))
        return {};
      if (columns > 1) {
        if constexpr (requires(const Stage& s, std::span<const Value> r) { s.refuses(r); }) {
          if (plan_.further_after_stage_test && stage_.refuses(row_.view())) return {};
        }
        plan_.accessors.read_column(1, scanned, scratch_, slots);
        ++further_reads_;
      }
    } else if (has_condition && !condition_holds(*plan_.condition, task_, row_.view())) {
      return {};
    }
    if (id_later) row_.write_id(plan_.layout, record.id);
    return hand_on(flags);
  }

  Result<void> hand_on(StepFlags& flags) {
    auto answer = stage_(task_, row_.view());
    if (!answer) return std::unexpected(std::move(answer).error());
    flags.stop = *answer == RowAnswer::Stop;
    flags.produced = true;
    return {};
  }

  RecordReadPlan plan_;
  Stage stage_;
  RecordTask task_;
  std::optional<BookmarkPeriod> bookmark_;
  std::optional<RawCondition> raw_condition_;
  std::uint64_t further_reads_ = 0;
  RecordRow row_;
  json::JsonScanner scanner_;
  json::JsonScanner document_scanner_;
  std::vector<value::Member> scratch_;
  std::vector<value::Member> document_members_;
  value::WholeJsonObjectReader whole_{0};
};

}  // namespace oskel::queries
