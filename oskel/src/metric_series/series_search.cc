/*
 * Runs the dimension, dimension value and definition searches over metric series partitions.
 * run_search checks the arguments, splits the condition into id bounds and a residual, and writes
 * the child's argument list as expressions. It then plans partitions on one snapshot and either
 * runs a single child in its own task or schedules a vertex per partition. child_search_stream
 * reads such a list back by position and opens the matching stream, which is given
 * StoreSearchServices for buffer scans and accessor handling. The children's rows end in a merge
 * sink, whose finish must follow the last row.
 */
#include "oskel/oskel/metric_series/series_search.h"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/columns/read/search/dimension_search_buffer.h"
#include "oskel/oskel/metric_series/conditions.h"
#include "oskel/oskel/metric_series/search_arguments.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"
#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/scheduling.h"
#include "oskel/queries/exec/traced_vertex.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/normalize.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/json/read.h"
#include "oskel/value/value/value_slots.h"

namespace oskel::metric_series {

namespace {

using expr::Expression;
using value::Value;

constexpr std::string_view kSeries = "series";

// ---- evaluating expressions over records ---------------------------------------------------------

// A compiled expression evaluated over one record at a time: `this()` is the record, `id()` its
// id. It reads only what the expression needs of the record.
class RecordExpression {
 public:
  // Preparation assigns the slots for id and record and works out how much of the record is read.
  // A tree that can't be prepared gives an error and no object.
  static Result<std::unique_ptr<RecordExpression>> compile(const Expression& tree) {
    auto prepared = expr::prepare_predicate(tree);
    if (!prepared) return fail(prepared.error().to_error());
    return std::unique_ptr<RecordExpression>(new RecordExpression(std::move(*prepared)));
  }

  // The value, owned; absent when there is none.
  Value evaluate(u128 id, std::string_view text) {
    // With neither access kind below, the text is not parsed and the record stays absent, so an
    // expression over the id alone costs no JSON work.
    Value document = Value::absent();
    if (access_ == value::PredicateDocumentAccess::Members) {
      document = value::read_predicate_members(text, scanner_, accessors_, scratch_);
    } else if (access_ == value::PredicateDocumentAccess::Whole) {
      document = value::read_whole_json_object(text, scanner_, scratch_);
    }
    const Value id_value = value::predicate_id_value(id);
    value::ValueSlots registers;
    // The registers borrow views of id_value and document, so both must live until the result is
    // made owned. A view returned as it is could point into these locals.
    registers.set(prepared_.id_slot, id_value.view());
    registers.set(prepared_.this_slot, document.view());
    return prepared_.program.evaluate_with_slots(std::move(registers), std::nullopt, {})
        .to_owned();
  }

 private:
  explicit RecordExpression(expr::PreparedPredicate prepared)
      : prepared_(std::move(prepared)),
        access_(prepared_.this_access.access()),
        accessors_(prepared_.this_access.compile_accessors()) {}

  expr::PreparedPredicate prepared_;
  value::PredicateDocumentAccess access_;
  value::JsonColumnAccessors accessors_;
  // Scanner and scratch space are reused from record to record, so one object must not evaluate
  // two records at the same time.
  json::JsonScanner scanner_;
  std::vector<value::Member> scratch_;
};

// Rows hold absent values (a definition without unit or description): they equal each other
// and sort before every present value.
std::size_t value_hash(const Value& v) { return v.is_absent() ? 0x55 : v.hash(); }
bool value_eq(const Value& a, const Value& b) {
  if (a.is_absent() || b.is_absent()) return a.is_absent() && b.is_absent();
  return Value::eq(a, b);
}
std::strong_ordering value_compare(const Value& a, const Value& b) {
  // Presence is compared as a bool: absent against "ms" is false against true, thus less, and two
  // absent values are equal.
  if (a.is_absent() || b.is_absent()) return !a.is_absent() <=> !b.is_absent();
  return Value::compare(a, b);
}

struct ValueHash {
  std::size_t operator()(const Value& v) const noexcept { return value_hash(v); }
};
struct ValueEqual {
  bool operator()(const Value& a, const Value& b) const noexcept { return value_eq(a, b); }
};
using ValueSet = boost::unordered_flat_set<Value, ValueHash, ValueEqual>;

struct RowHash {
  std::size_t operator()(const std::vector<Value>& row) const noexcept {
    std::size_t h = row.size();
    // Multiplying before each addition makes the column order count, so a row and its swapped form
    // are not bound to collide. RowEqual settles the collisions that remain.
    for (const Value& v : row) h = h * 0x9E3779B97F4A7C15ull + value_hash(v);
    return h;
  }
};
struct RowEqual {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!value_eq(a[i], b[i])) return false;
    }
    return true;
  }
};
using RowSet = boost::unordered_flat_set<std::vector<Value>, RowHash, RowEqual>;

Expression this_member(Expression target, std::string name) {
  return Expression::accessor(std::move(target), std::move(name));
}

// Marks an optional child argument that isn't given. argument_value turns it into an absent value
// on the local path, and search_computation_key recognises it by this name, so they have to change
// together.
Expression undefined_call() {
  return Expression::call(expr::CallTarget::by_name("undefined"), std::vector<Expression>{});
}

// ---- the definition search of ingest buffers -----------------------------------------------------

class StoreDefinitionPlan final : public columns::DefinitionReadPlan {
 public:
  // Both members are copies made by plan_definition_search, so the plan does not depend on the
  // caller's expressions staying alive.
  std::vector<Expression> groups;
  std::optional<Expression> definition_predicate;
};

// Replaces every use of parameter `a` by `with_a` and of `b` by `with_b`.
void substitute_parameters(Expression& tree, std::uint64_t a, const Expression& with_a,
                           std::uint64_t b, const Expression& with_b) {
  // The walk keeps its own stack, so its depth on a deeply nested condition is not bound by the
  // call stack.
  std::vector<Expression*> stack{&tree};
  while (!stack.empty()) {
    Expression* e = stack.back();
    stack.pop_back();
    if (const auto* v = e->get_if<expr::Variable>(); v && v->is_parameter()) {
      if (v->number() == a) {
        *e = with_a;
      } else if (v->number() == b) {
        *e = with_b;
      }
      // A replaced node isn't walked again, so whatever with_a or with_b contains is left as it
      // is. Variables have no children on the stack, so overwriting one leaves no dangling pointer
      // there.
      continue;
    }
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Expression::Accessor>) {
            stack.push_back(&n.target);
          } else if constexpr (std::is_same_v<T, Expression::Indexer>) {
            stack.push_back(&n.target);
            stack.push_back(&n.index);
          } else if constexpr (std::is_same_v<T, Expression::Call>) {
            n.args.for_each([&](Expression& x) { stack.push_back(&x); });
          } else if constexpr (std::is_same_v<T, Expression::Array>) {
            for (Expression& x : n.elements) stack.push_back(&x);
          } else if constexpr (std::is_same_v<T, Expression::Object>) {
            for (auto& entry : n.members.entries()) stack.push_back(&entry.second);
          } else if constexpr (std::is_same_v<T, Expression::Lambda>) {
            stack.push_back(&n.body);
          } else if constexpr (std::is_same_v<T, Expression::Block>) {
            for (auto& binding : n.bindings) stack.push_back(&binding.second);
            stack.push_back(&n.body);
          } else if constexpr (std::is_same_v<T, Expression::IfThenElse>) {
            stack.push_back(&n.condition);
            stack.push_back(&n.then_branch);
            stack.push_back(&n.else_branch);
          }
        },
        e->mutable_variant());
  }
}

// The definition predicate with `$name` and `$description` bound to the definition's values.
Result<bool> definition_holds(const Expression& predicate, std::string_view name,
                              const Value& description) {
  // Works on a copy, since the bindings are overwritten for each definition. The predicate must be
  // a Block with the name bound first and the description second; plan_definition_search has
  // checked the number of bindings.
  Expression bound = predicate;
  auto& block = bound.as<Expression::Block>();
  block.bindings[0].second = Expression::constant(expr::Constant::from_str(name));
  // A description that isn't a string is bound as undefined, the same as an absent one.
  block.bindings[1].second = description.is_string()
                                 ? Expression::constant(expr::Constant::from_str(description.as_str()))
                                 : undefined_call();
  std::unique_ptr<RecordExpression> program = OSKEL_TRY(RecordExpression::compile(bound));
  // The definition's values are already bound in the block, so a zero id and an empty object serve
  // as the record. A result that is undefined or not a boolean counts as not holding.
  const Value v = program->evaluate(0, "{}");
  return v.is_bool() && v.as_bool();
}

// Supplies the search streams with the work that depends on expressions: scanning buffer records,
// planning definition reads and turning accessors into column selectors. The class has no fields;
// the state of a scan lives in the locals of one call.
class StoreSearchServices final : public columns::SeriesSearchServices {
 public:
  Result<void> search_buffer_dimension_names(runtime::TaskExecutionContext& task,
                                             columns::SeriesPartition& partition,
                                             const Expression* condition,
                                             columns::SearchRowSink& sink) override {
    std::unique_ptr<value::Predicate> predicate = OSKEL_TRY(build_record_predicate(condition));
    return columns::run_dimension_search_partition(task, partition, predicate.get(), sink);
  }

  Result<void> search_buffer_dimension_values(runtime::TaskExecutionContext& task,
                                              columns::SeriesPartition& partition,
                                              const Expression* condition,
                                              const Expression& accessor,
                                              columns::SearchRowSink& sink) override {
    std::unique_ptr<value::Predicate> predicate = OSKEL_TRY(build_record_predicate(condition));
    std::unique_ptr<RecordExpression> values = OSKEL_TRY(RecordExpression::compile(accessor));
    ValueSet seen;
    // Reads until the buffer ends or the sink has stopped. The limit isn't known here; it shows
    // only through stopped().
    for (;;) {
      const auto record = OSKEL_TRY(partition.next_buffer_record());
      if (!record) return {};
      // Checked for each record before the predicate, so a scan whose condition matches nothing
      // can still be ended by the budget.
      OSKEL_TRY(task.check_budget());
      if (predicate && !predicate->test(record->id, record->text)) continue;
      Value v = values->evaluate(record->id, record->text);
      // A record without the dimension takes no value; objects are branches, not values.
      if (v.is_absent() || v.is_object()) continue;
      if (seen.contains(v)) continue;
      // Delivered first and moved into seen afterwards, because after the move v could no longer
      // be passed on.
      OSKEL_TRY(sink.deliver(v));
      if (sink.stopped()) return {};
      seen.insert(std::move(v));
    }
  }

  Result<void> search_buffer_definitions(runtime::TaskExecutionContext& task,
                                         columns::SeriesPartition& partition,
                                         const Expression* condition,
                                         const columns::DefinitionReadPlan& plan,
                                         columns::SearchRowSink& sink) override {
    // The cast is unchecked, so the plan must be one that plan_definition_search of this class has
    // made.
    const auto& own = static_cast<const StoreDefinitionPlan&>(plan);
    std::unique_ptr<value::Predicate> predicate = OSKEL_TRY(build_record_predicate(condition));
    std::vector<std::unique_ptr<RecordExpression>> groups;
    for (const Expression& g : own.groups) groups.push_back(OSKEL_TRY(RecordExpression::compile(g)));
    value::JsonColumnAccessors no_accessors;
    json::JsonScanner scanner;
    columns::DefinitionCollector collector;
    RowSet seen;
    // Records come newest first: the first sighting of a definition keeps its newest description.
    std::map<std::pair<std::string, std::string>, bool> tested;
    for (;;) {
      const auto record = OSKEL_TRY(partition.next_buffer_record());
      if (!record) return {};
      OSKEL_TRY(task.check_budget());
      if (predicate && !predicate->test(record->id, record->text)) continue;
      collector.clear();
      // One scan does two jobs: it builds the node tape and lets the collector note where the
      // kind, unit and description of each definition sit.
      const json::ScannedJsonText scanned =
          no_accessors.scan_observed(record->text, scanner, collector);
      // A record that fails to scan is passed over, and the search goes on with the next one.
      if (scanned.failed()) continue;
      const json::JsonNodeTape& tape = *scanned.tape;
      auto member_value = [&](std::optional<std::uint32_t> name_index) {
        // The collector gives the index of a member's name, and the value is the node after it: a
        // name at 4 is read at 5. With only five nodes, 4 + 1 reaches the size and the value is
        // absent. The result is owned because the tape belongs to this record's scan.
        if (!name_index || *name_index + 1 >= tape.nodes.size()) return Value::absent();
        return value::tape_value_at(scanned.text, scanned.length, tape, *name_index + 1)
            .to_owned();
      };
      std::vector<Value> group_values;
      bool groups_read = false;
      for (const columns::DefinitionCollector::Entry& entry : collector.entries()) {
        // An entry without a kind doesn't count as a definition, the same rule that
        // definition_condition_block expresses with isdefined.
        if (!entry.kind) continue;
        std::vector<Value> row;
        row.push_back(Value::string(entry.name.view()));
        row.push_back(member_value(entry.kind));
        row.push_back(member_value(entry.unit));
        // Group values depend on the record and not on the definition, so they are evaluated once,
        // at the first definition found, and cloned into each row. A record without definitions
        // skips the work.
        if (!groups_read) {
          for (auto& g : groups) group_values.push_back(g->evaluate(record->id, record->text));
          groups_read = true;
        }
        for (const Value& g : group_values) row.push_back(g.clone());
        // The description stays out of row, which is the key in seen: two sightings that differ
        // only in description are the same definition, and the first one delivered wins.
        Value description = member_value(entry.description);
        if (seen.contains(row)) continue;
        if (own.definition_predicate) {
          const std::string description_text =
              description.is_string() ? std::string(description.as_str()) : std::string();
          // definition_holds compiles a program on each call, so its answers are kept by name and
          // description. The prefix keeps the cases apart: the description "-" gives "s-", an
          // empty one gives "s", and an absent or non-string one gives "-".
          auto key = std::make_pair(std::string(entry.name.view()), description.is_string() ? "s" + description_text
                                                                        : std::string("-"));
          auto found = tested.find(key);
          if (found == tested.end()) {
            const bool holds =
                OSKEL_TRY(definition_holds(*own.definition_predicate, entry.name.view(), description));
            found = tested.emplace(std::move(key), holds).first;
          }
          // A refused definition isn't added to seen, so an older record with another description
          // can still bring it in.
          if (!found->second) continue;
        }
        std::vector<Value> emitted;
        // These views borrow from row and description, so row may move into seen only after the
        // sink has taken them.
        for (const Value& v : row) emitted.push_back(v.view());
        emitted.push_back(description.view());
        OSKEL_TRY(sink.deliver_row(emitted));
        if (sink.stopped()) return {};
        seen.insert(std::move(row));
      }
    }
  }

  Result<std::shared_ptr<const columns::DefinitionReadPlan>> plan_definition_search(
      const Expression*, std::span<const Expression> groups,
      const Expression* definition_predicate) override {
    auto plan = std::make_shared<StoreDefinitionPlan>();
    plan->groups.assign(groups.begin(), groups.end());
    if (definition_predicate) {
      const auto* block = definition_predicate->get_if<Expression::Block>();
      // definition_holds reads bindings 0 and 1 without a check, so another shape is refused here,
      // before a record is read.
      if (block == nullptr || block->bindings.size() != 2) {
        return fail(SeriesSearchError::definition_predicate_shape().to_error());
      }
      plan->definition_predicate = *definition_predicate;
    }
    return std::shared_ptr<const columns::DefinitionReadPlan>(std::move(plan));
  }

  Result<std::optional<columns::ColumnSelector>> accessor_to_column_selector(
      const Expression& accessor) override {
    std::optional<std::vector<std::string>> path = single_logical_column(accessor);
    // An accessor that isn't a plain path of names gives no selector rather than an error, which
    // leaves the choice of another way to the caller.
    if (!path) return std::optional<columns::ColumnSelector>();
    return std::optional<columns::ColumnSelector>(bytes::ColumnPath::user(std::move(*path)));
  }

  // That the record declares `name` (its kind is defined) and that the predicate holds, its
  // `$name` the name and its `$description` the declared description.
  Result<Expression> definition_condition_block(const Expression& definition_predicate,
                                                std::string_view name) override {
    const auto* block = definition_predicate.get_if<Expression::Block>();
    if (block == nullptr || block->bindings.size() != 2) {
      return fail(SeriesSearchError::definition_predicate_shape().to_error());
    }
    std::vector<Expression> operands;
    // For the name "latency", the first operand tests that the kind under "@d" and "latency" is
    // defined. A record that doesn't declare the name therefore fails the condition even if the
    // predicate's body would hold.
    operands.push_back(Expression::call(expr::CallTarget::by_name("isdefined"),
                                        std::vector<Expression>{definition_condition_leaf(name, "kind")}));
    Expression body = block->body;
    // The parameters are replaced in the body here, rather than bound to values as in
    // definition_holds, because the description has to be read from the record being tested.
    substitute_parameters(body, block->bindings[0].first.number(),
                          Expression::constant(expr::Constant::from_str(name)),
                          block->bindings[1].first.number(),
                          definition_condition_leaf(name, "description"));
    operands.push_back(std::move(body));
    return expr::balanced_binary_from_operands(std::move(operands),
                                               expr::CallTarget::symbolic(expr::Operator::And));
  }

  Expression definition_condition_leaf(std::string_view name, std::string_view column) override {
    // Builds the path "@d", name, column from the inside out. The name is passed as one member, so
    // a dot in it doesn't split the path.
    return this_member(
        this_member(this_member(Expression::variable(expr::Variable::this_()), "@d"),
                    std::string(name)),
        std::string(column));
  }
};

// ---- the merge of the child's rows ---------------------------------------------------------------

// Decodes encoded rows for the value-side merges.
struct NoBudget {
  // The row stage asks for a budget check; this one succeeds each time, so decoding in the merge
  // is not interrupted by it.
  Result<void> check_budget() { return {}; }
};

class MergeSink : public value::RowSink {
 public:
  // Decodes the row and feeds it to push_row, so a merge keeps its logic in one place whichever
  // form the rows arrive in.
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    NoBudget budget;
    return value::dataframe_row_stage(reader_, row.bytes(), budget,
                                      [&](std::span<const Value> values) {
                                        return push_row(values);
                                      });
  }
  // run_search calls this after the last row. A merge that holds rows back sends them here; one
  // that passes rows on at once has nothing left to do.
  virtual Result<void> finish() { return {}; }

 private:
  value::DataFrameRowReader reader_;
};

// Each first-column value once, up to the limit.
class DistinctLimitSink final : public MergeSink {
 public:
  DistinctLimitSink(std::uint64_t limit, value::RowSink& out) : limit_(limit), out_(out) {}
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    // Covers a limit of 0, which stops at the first row without passing it on, as well as a call
    // made after the limit is reached.
    if (emitted_ >= limit_) return value::RowAnswer::Stop;
    // The key must own its data because it outlives the row. The row goes out whole, although only
    // its first column is compared.
    Value key = row.empty() ? Value::absent() : row[0].to_owned();
    if (seen_.contains(key)) return value::RowAnswer::Continue;
    ++emitted_;
    const value::RowAnswer answer = OSKEL_TRY(out_.push_row(row));
    seen_.insert(std::move(key));
    // Stops on the row that fills the limit instead of waiting for another: with a limit of 2, the
    // rows a, a, b are answered Continue, Continue, Stop.
    if (answer == value::RowAnswer::Stop || emitted_ >= limit_) return value::RowAnswer::Stop;
    return value::RowAnswer::Continue;
  }

 private:
  std::uint64_t limit_;
  value::RowSink& out_;
  std::uint64_t emitted_ = 0;
  ValueSet seen_;
};

// Groups by every column but the last, keeps the first last-column value of each group (the
// newest partition's: the plan reads newest first), then the rows in ascending order of all
// columns, up to the limit.
class DefinitionMergeSink final : public MergeSink {
 public:
  DefinitionMergeSink(std::uint64_t limit, value::RowSink& out) : limit_(limit), out_(out) {}
  // Doesn't answer Stop, because which rows sort first is known only when the last one is in. The
  // memory used therefore grows with the number of distinct groups, not with the limit.
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    if (row.empty()) return value::RowAnswer::Continue;
    std::vector<Value> key;
    // For name, kind, unit, one group and description, the key is the first four columns. A later
    // row with the same key is dropped, so the order of arrival decides which description stays.
    for (std::size_t i = 0; i + 1 < row.size(); ++i) key.push_back(row[i].to_owned());
    if (keys_.contains(key)) return value::RowAnswer::Continue;
    std::vector<Value> whole;
    for (const Value& v : key) whole.push_back(v.clone());
    whole.push_back(row.back().to_owned());
    keys_.insert(std::move(key));
    rows_.push_back(std::move(whole));
    return value::RowAnswer::Continue;
  }
  Result<void> finish() override {
    // Through value_compare, an absent unit sorts before a present one. If one row is a prefix of
    // another, the shorter comes first.
    std::sort(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) {
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const auto c = value_compare(a[i], b[i]);
        if (c != 0) return c < 0;
      }
      return a.size() < b.size();
    });
    std::uint64_t emitted = 0;
    for (const std::vector<Value>& row : rows_) {
      // The count is tested before it is raised: with a limit of 2, the tests see 0, 1 and 2, and
      // the third row isn't sent. A limit of 0 sends nothing.
      if (emitted++ >= limit_) break;
      if (OSKEL_TRY(out_.push_row(row)) == value::RowAnswer::Stop) break;
    }
    return {};
  }

 private:
  std::uint64_t limit_;
  value::RowSink& out_;
  RowSet keys_;
  std::vector<std::vector<Value>> rows_;
};

// ---- child argument lists -----------------------------------------------------------------------

Expression number_constant(u128 n) { return Expression::constant(expr::Constant::num(format_u128(n))); }

Expression optional_number(const std::optional<u128>& n) {
  return n ? number_constant(*n) : undefined_call();
}

Expression optional_source(const std::optional<Expression>& e) {
  if (!e) return undefined_call();
  std::string text;
  // The child takes expressions as text and parses them again, so a condition crosses over in its
  // source form, inside a string constant.
  expr::display_source(*e, text);
  return Expression::constant(expr::Constant::str(std::move(text)));
}

// The value of a child argument as the parent writes them: constants, and `undefined()` (absent).
Value argument_value(const Expression& e) {
  if (const auto* c = e.get_if<expr::Constant>()) return c->to_value().to_owned();
  return Value::absent();
}

// The range includes start and excludes end: 10 and 20 cover the ids 10 to 19. A side without a
// value is unbounded.
tables::SeriesIdBounds id_bounds(const std::optional<u128>& start, const std::optional<u128>& end) {
  return tables::SeriesIdBounds{start ? bytes::KeyBound::included(*start)
                                      : bytes::KeyBound::unbounded(),
                                end ? bytes::KeyBound::excluded(*end) : bytes::KeyBound::unbounded()};
}

// Whether any node of the tree is the `now()` variable.
bool reads_now(const Expression& tree) {
  return any_variable(tree,
                      [](const expr::Variable& v) { return v.form() == expr::Variable::Form::Now; });
}

// The distributed search's result: the rows of the scheduled dataflow's root, counted as the rows
// out of a task registered under the result's span id, so that the search's span reports them.
class ScheduledRows final : public value::RowStream {
 public:
  ScheduledRows(queries::ScheduledExecution run, runtime::TaskExecutionContext task)
      : run_(std::move(run)), task_(std::move(task)) {}

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    // Rows are counted on their way into the sink and added to the total even if the step fails.
    Counting counting{sink};
    Result<value::StreamStep> step = run_.root().run_step(counting);
    rows_ += counting.rows;
    // A step that fails or gives another answer than Continue is the last one, so the total is
    // published then. Publishing earlier would fix a partial count, because publish acts only
    // once.
    if (!step || *step != value::StreamStep::Continue) publish();
    return step;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    Counting counting{sink};
    Result<void> outcome = run_.root().run_to_completion(counting);
    rows_ += counting.rows;
    publish();
    return outcome;
  }
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return &run_.task();
  }

 private:
  struct Counting final : value::RowSink {
    explicit Counting(value::RowSink& inner) : inner(inner) {}
    Result<value::RowAnswer> push_row(std::span<const Value> row) override {
      ++rows;
      return inner.push_row(row);
    }
    // Overridden as well, so that encoded rows are counted and passed on without being decoded.
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
      ++rows;
      return inner.push_encoded_row(std::move(row));
    }
    value::RowSink& inner;
    std::uint64_t rows = 0;
  };
  void publish() {
    // Both ways of running end here, and the guard keeps the rows from being reported twice.
    if (published_) return;
    published_ = true;
    task_.record_minimum(rows_);
    task_.publish_stats();
  }

  queries::ScheduledExecution run_;
  runtime::TaskExecutionContext task_;
  std::uint64_t rows_ = 0;
  bool published_ = false;
};

}  // namespace

// Gives the public name of a search. child_search_stream uses it too, so an argument error raised
// in a child names the search that was called and not the child.
std::string_view search_procedure_name(SearchKind kind) {
  switch (kind) {
    case SearchKind::Dimension:
      return "sp_kiv_dimension_search";
    case SearchKind::DimensionValue:
      return "sp_kiv_dimension_value_search";
    case SearchKind::Definition:
      return "sp_kiv_definition_search";
  }
  panic("unknown search");
}

std::string_view child_procedure_name(SearchKind kind) {
  switch (kind) {
    case SearchKind::Dimension:
      return "sp_kiv_dimension_search_child";
    case SearchKind::DimensionValue:
      return "sp_kiv_dimension_value_search_child";
    case SearchKind::Definition:
      return "sp_kiv_definition_search_child";
  }
  // Reached only if kind holds a value outside the cases above. A new kind needs its own case here
  // and in the other switches.
  panic("unknown search");
}

Result<std::unique_ptr<value::Predicate>> build_record_predicate(const Expression* condition) {
  // No condition gives a null predicate and not an error, so users of the result must test the
  // pointer before calling it.
  if (condition == nullptr) return std::unique_ptr<value::Predicate>();
  auto prepared = expr::prepare_predicate(*condition);
  if (!prepared) return fail(prepared.error().to_error());
  // The callback below shares ownership of the program, since prepared ends with this function
  // while the predicate lives on.
  auto program = std::make_shared<const expr::CompiledExpression>(std::move(prepared->program));
  value::PredicateProgram p;
  p.id_slot = prepared->id_slot;
  p.this_slot = prepared->this_slot;
  // The `now` register stays empty: a condition reading it sees an undefined value.
  p.column_slot = prepared->now_slot;
  p.evaluate = [program](std::vector<Value>& slots) {
    value::ValueSlots registers;
    for (std::size_t i = 0; i < slots.size(); ++i) registers.set(i, slots[i].view());
    return program->evaluate_with_slots(std::move(registers), std::nullopt, {});
  };
  // Only program was moved out of prepared above; this_access is a separate member and still
  // whole.
  const value::PredicateDocumentAccess access = prepared->this_access.access();
  return std::make_unique<value::Predicate>(std::move(p), access,
                                            prepared->this_access.compile_accessors());
}

std::optional<std::vector<std::string>> single_logical_column(const Expression& accessor) {
  // The walk starts at the outermost step, so the names are gathered last first: for this().a["b"]
  // it collects b, a and returns a, b.
  std::vector<std::string> reversed;
  const Expression* e = &accessor;
  for (;;) {
    if (const auto* a = e->get_if<Expression::Accessor>()) {
      reversed.push_back(a->name);
      e = &a->target;
      continue;
    }
    if (const auto* i = e->get_if<Expression::Indexer>()) {
      const auto* c = i->index.get_if<expr::Constant>();
      // An index that isn't a constant string, such as a number or a computed name, can't be part
      // of a column path.
      if (c == nullptr || !c->is_str()) return std::nullopt;
      reversed.push_back(c->as_str());
      e = &i->target;
      continue;
    }
    break;
  }
  const auto* v = e->get_if<expr::Variable>();
  // The chain must end in this() and have at least one step; a bare this() names no column.
  if (v == nullptr || v->form() != expr::Variable::Form::This || reversed.empty()) {
    return std::nullopt;
  }
  return std::vector<std::string>(reversed.rbegin(), reversed.rend());
}

std::shared_ptr<columns::SeriesSearchServices> store_search_services() {
  return std::make_shared<StoreSearchServices>();
}

// Returns the text under which a vertex's result is memoized, or nothing when it must not be
// memoized. key_positions lists the arguments that carry expression source. They are parsed to
// look for now(), whose value differs between queries and would make a stored result stale.
Result<std::optional<std::string>> search_computation_key(
    std::string_view child, std::span<const Expression> arguments,
    std::span<const std::size_t> key_positions) {
  bool now = std::any_of(arguments.begin(), arguments.end(),
                         [](const Expression& a) { return reads_now(a); });
  for (const std::size_t position : key_positions) {
    const Expression& argument = arguments[position];
    if (const auto* call = argument.get_if<Expression::Call>()) {
      // An argument that isn't given does no harm to the key. Another kind of call is not a
      // constant, so it rules the key out.
      if (call->target.form() == expr::CallTarget::Form::ByName &&
          call->target.name() == "undefined") {
        continue;
      }
      return std::optional<std::string>();
    }
    const auto* c = argument.get_if<expr::Constant>();
    if (c == nullptr) return std::optional<std::string>();
    if (c->is_str()) {
      // From outside, the argument is only a string, so a now() within it shows up only after
      // parsing. A text that doesn't parse fails the whole computation and not just the key.
      const Expression parsed = OSKEL_TRY(parse_argument_expression(c->as_str()));
      now = now || reads_now(parsed);
      continue;
    }
    if (!c->is_array()) return std::optional<std::string>();
    for (const expr::Constant& element : c->as_array()) {
      if (!element.is_str()) return std::optional<std::string>();
      const Expression parsed = OSKEL_TRY(parse_argument_expression(element.as_str()));
      now = now || reads_now(parsed);
    }
  }
  // Tested after the loop, so a text that doesn't parse is still reported when an earlier argument
  // reads now().
  if (now) return std::optional<std::string>();
  std::string key = "[p{exec ";
  key.append(child).push_back('(');
  // The whole argument list enters the key, including ranges, accessor and limit, so searches that
  // differ in one of them don't share a result.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) key.push_back(',');
    expr::display_source(arguments[i], key);
  }
  key.append(")}]");
  return std::optional<std::string>(std::move(key));
}

Result<std::unique_ptr<value::RowStream>> child_search_stream(
    SearchKind kind, const runtime::RuntimeExecutionContext& runtime,
    const queries::Snapshot& snapshot, const tables::SeriesPartitionData& partition,
    std::span<const Value> arguments) {
  if (tables::storage_engine_source(snapshot) == nullptr) {
    return fail(SeriesSearchError::no_storage_source().to_error());
  }
  // The span must hold each position of the kind's child signature, since the indexes used from
  // here on are not checked.
  OSKEL_TRY(check_series_object(arguments[0], search_procedure_name(kind)));
  const std::optional<u128> start = OSKEL_TRY(read_optional_u128_argument(arguments[1], "range_start"));
  const std::optional<u128> end = OSKEL_TRY(read_optional_u128_argument(arguments[2], "range_end"));
  const std::optional<std::string> condition_text =
      OSKEL_TRY(read_optional_str_argument(arguments[3], "condition"));
  std::optional<Expression> condition;
  if (condition_text) condition = OSKEL_TRY(parse_argument_expression(*condition_text));
  std::optional<Expression> accessor;
  std::optional<Expression> definition_predicate;
  std::vector<Expression> groups;
  std::uint64_t limit = 0;
  // Positions 0 to 3 are common to the three kinds. From 4 on the layout depends on the kind, and
  // the limit comes last: at 4, 5 or 6.
  switch (kind) {
    case SearchKind::Dimension:
      limit = OSKEL_TRY(read_required_usize_argument(arguments[4], "limit"));
      break;
    case SearchKind::DimensionValue: {
      const std::string text = OSKEL_TRY(read_required_str_argument(arguments[4], "accessor"));
      accessor = OSKEL_TRY(parse_argument_expression(text));
      limit = OSKEL_TRY(read_required_usize_argument(arguments[5], "limit"));
      break;
    }
    case SearchKind::Definition: {
      const std::optional<std::string> text =
          OSKEL_TRY(read_optional_str_argument(arguments[4], "definition_predicate"));
      if (text) definition_predicate = OSKEL_TRY(parse_argument_expression(*text));
      const std::vector<std::string> texts =
          OSKEL_TRY(read_required_str_array_argument(arguments[5], "groups"));
      groups = OSKEL_TRY(parse_group_expressions(texts));
      limit = OSKEL_TRY(read_required_usize_argument(arguments[6], "limit"));
      break;
    }
  }
  // Definitions are read newest first, so a partition keeps a definition's newest description.
  const bytes::ReadDirection direction = kind == SearchKind::Definition
                                             ? bytes::ReadDirection::Backwards
                                             : bytes::ReadDirection::Forwards;
  // Opened only after the arguments are read and parsed, so a bad argument fails before a
  // partition is touched.
  std::unique_ptr<tables::SeriesRead> reader =
      OSKEL_TRY(tables::open_series_partition(snapshot, partition, id_bounds(start, end), direction));
  columns::SeriesSearchArguments search{
      std::move(reader), std::make_unique<runtime::TaskExecutionContext>(runtime, runtime::TaskDescriptor{}),
      std::move(condition), limit, store_search_services()};
  switch (kind) {
    case SearchKind::Dimension:
      return std::unique_ptr<value::RowStream>(
          std::make_unique<columns::DimensionSearchStream>(std::move(search)));
    case SearchKind::DimensionValue:
      // accessor was filled by the matching case of the first switch, or the function had already
      // returned an error, so it can be dereferenced here.
      return std::unique_ptr<value::RowStream>(
          std::make_unique<columns::DimensionValueSearchStream>(std::move(search),
                                                                std::move(*accessor)));
    case SearchKind::Definition:
      return std::unique_ptr<value::RowStream>(std::make_unique<columns::DefinitionSearchStream>(
          std::move(search), std::move(groups), std::move(definition_predicate)));
  }
  panic("unknown search");
}

Result<void> run_search(SearchKind kind, const std::shared_ptr<bytes::Store>& store,
                        const runtime::NamespaceHandle& ns, runtime::TaskExecutionContext& task,
                        std::optional<std::uint64_t> now, std::span<const Value> arguments,
                        value::RowSink& sink) {
  OSKEL_TRY(check_series_object(arguments[0], search_procedure_name(kind)));
  const std::optional<std::string> condition_text =
      OSKEL_TRY(read_optional_str_argument(arguments[1], "condition"));
  std::optional<std::string> accessor;
  std::vector<std::string> groups;
  // Index 2 is the limit of a dimension search; the other two kinds have an argument of their own
  // there, which pushes the limit to 3.
  std::size_t limit_position = 2;
  if (kind == SearchKind::DimensionValue) {
    accessor = OSKEL_TRY(read_required_str_argument(arguments[2], "accessor"));
    // Parsed here only to refuse an accessor that isn't a column path before work is planned. The
    // child is given the text and parses it for itself.
    const Expression parsed = OSKEL_TRY(parse_argument_expression(*accessor));
    if (!single_logical_column(parsed)) {
      return fail(ArgumentError::not_single_logical_column().to_error());
    }
    limit_position = 3;
  } else if (kind == SearchKind::Definition) {
    groups = OSKEL_TRY(read_required_str_array_argument(arguments[2], "groups"));
    limit_position = 3;
  }
  const std::uint64_t limit =
      OSKEL_TRY(read_required_usize_argument(arguments[limit_position], "limit"));
  SplitCondition split;
  if (condition_text) {
    // The id range taken from the condition narrows both planning and reading, and the residual
    // goes to the child as its condition. A definition search also gets a separate definition
    // part.
    split = kind == SearchKind::Definition ? OSKEL_TRY(split_definition_condition(*condition_text))
                                           : OSKEL_TRY(split_search_condition(*condition_text));
  }

  // The order of these pushes is the child's argument order, which child_search_stream reads by
  // index: object, range start, range end, condition, the kind's own arguments, limit.
  ChildCall call;
  call.arguments.push_back(Expression::constant(expr::Constant::from_str(kSeries)));
  call.arguments.push_back(optional_number(split.start));
  call.arguments.push_back(optional_number(split.end));
  call.arguments.push_back(optional_source(split.residual));
  switch (kind) {
    case SearchKind::Dimension:
      call.key_positions = {3};
      break;
    case SearchKind::DimensionValue:
      call.arguments.push_back(Expression::constant(expr::Constant::str(*accessor)));
      // The accessor at 4 needs no look: single_logical_column has accepted it, so it is made of
      // names over this() and can't read now().
      call.key_positions = {3};
      break;
    case SearchKind::Definition: {
      call.arguments.push_back(optional_source(split.definition));
      expr::Constant::Array texts;
      for (const std::string& g : groups) texts.push_back(expr::Constant::str(g));
      call.arguments.push_back(Expression::constant(expr::Constant::array(std::move(texts))));
      // These are the residual condition, the definition predicate and the groups, the three
      // arguments that carry expression source.
      call.key_positions = {3, 4, 5};
      // Name, kind, unit and description make four columns, and each group adds one: two groups
      // give 6.
      call.column_count = groups.size() + 4;
      break;
    }
  }
  call.arguments.push_back(number_constant(limit));

  auto source = tables::StorageEngineSnapshot::create(*store);
  if (!source) return fail(source.error().to_error());
  // The same snapshot serves planning and reading, so a write to the store in between can't make
  // the two disagree.
  auto snapshot = std::make_shared<queries::Snapshot>();
  OSKEL_TRY(tables::add_storage_source(*snapshot, std::move(*source)));
  // Both paths merge the children's rows the same way, so they give the same answer.
  std::unique_ptr<MergeSink> merge;
  if (kind == SearchKind::Definition) {
    merge = std::make_unique<DefinitionMergeSink>(limit, sink);
  } else {
    merge = std::make_unique<DistinctLimitSink>(limit, sink);
  }
  // The definition merge orders every row before it limits them: its children are not limited.
  if (kind == SearchKind::Definition) {
    // Overwrites the limit pushed above, so it must stay after that push. The number is 2^64 - 1,
    // the highest that read_required_usize_argument accepts; one more would fail in the child.
    call.arguments.back() = number_constant(u128{~std::uint64_t{0}});
  }

  // Without a job system (no single provider of the parallelism), the local path.
  const bool distributed =
      ns && static_cast<bool>(ns->single_provider<runtime::AvailableParallelismMetadata>());
  const bool single = !distributed;
  const std::vector<tables::SeriesPartitionData> partitions =
      OSKEL_TRY(tables::plan_series_partitions(*snapshot, id_bounds(split.start, split.end),
                                               bytes::ReadDirection::Backwards, single));
  if (!distributed) {
    // The child runs in this task over every planned partition merged into one.
    if (partitions.empty()) return {};
    std::vector<Value> values;
    // A child called directly takes values and not expressions, so the list is converted:
    // constants to their values, undefined() to absent.
    for (const Expression& a : call.arguments) values.push_back(argument_value(a));
    // The merge holds the limit: in the child it would also count the rows the merge drops (a
    // dimension found in several ticks and spans).
    values.back() = procedures::number_result(u128{~std::uint64_t{0}});
    std::unique_ptr<value::RowStream> child =
        OSKEL_TRY(child_search_stream(kind, task.runtime(), *snapshot, partitions.front(), values));
    OSKEL_TRY(child->run_to_completion(*merge));
    // A definition search has sent nothing up to this point; its sorted rows go out in this call.
    return merge->finish();
  }

  // One vertex per partition, newest first, each memoized under the search's key when it has
  // one; the root reads their rows in plan order, so the newest partition's rows come first.
  const std::optional<std::string> key = OSKEL_TRY(
      search_computation_key(child_procedure_name(kind), call.arguments, call.key_positions));
  if (partitions.empty()) return merge->finish();
  // R names the search's result (its span id derives from it), P joins the partition vertexes
  // to the root. A channel of no capacity could never pass a row: a limit of 0 still gets one.
  const u128 result_port = queries::random_port_id();
  const u128 port = queries::random_port_id();
  const std::uint64_t capacity = std::max<std::uint64_t>(limit, 1);
  queries::Dataflow flow;
  // Each partition writes to its own segment of the port, numbered by its place in the plan. The
  // segment count here must therefore equal the number of vertexes created below.
  flow.root.input = queries::PortVertexInput{queries::InputPortData{
      port, true, capacity, static_cast<std::uint32_t>(partitions.size()), call.column_count}};
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    queries::DataflowVertex vertex;
    vertex.input = queries::ExecutePartitionVertexInput{
        queries::PartitionExecuteData{std::string(child_procedure_name(kind)), call.arguments,
                                      call.column_count},
        tables::series_partition_handle(partitions[i])};
    vertex.job_id = task.runtime()->task_id();
    // A search without a key still runs; its vertexes just go without the memoize block.
    if (key) vertex.blocks.push_back(queries::MemoizeBlock{call.column_count, *key});
    vertex.requirements.insert("v2");
    vertex.requirements.insert("sched_class_1");
    vertex.output = queries::VertexOutput{port, static_cast<std::uint32_t>(i), capacity, {}, 0};
    // The vertexes get the time that the caller passed in, so they don't each take their own.
    vertex.fixed_now = now;
    flow.vertexes.push_back(std::move(vertex));
  }
  // The dataflow takes the snapshot over, and the local pointer must not be used after this.
  flow.snapshot = std::move(snapshot);

  // The result's trace context: the caller's trace, its span as the parent (none: sampled), the
  // span id derived from R. The dataflow is started in it, so the vertexes' spans are its
  // children; a sampled one is reported as the "distributor" span of the child's calls.
  queries::InputPortData result;
  result.id = result_port;
  result.segment_count = 1;
  result.channel_capacity = capacity;
  result.propagated_cols = call.column_count;
  const queries::DiagnosticContextData context =
      queries::immediate_vertex_context(queries::PortVertexInput{result});
  runtime::TaskDescriptor descriptor;
  // The span id serves as the task id, which ties the row count that ScheduledRows publishes to
  // this search's span.
  descriptor.task_id = runtime::TaskId{context.span_id};
  runtime::TaskExecutionContext result_task(task.runtime(), descriptor);
  queries::ScheduledExecution run = OSKEL_TRY(
      runtime::with_trace_context(queries::vertex_trace_context(context), [&] {
        return queries::schedule_execution(std::move(flow),
                                           queries::QueryContext{ns, task.runtime(), {}});
      }));
  std::unique_ptr<value::RowStream> rows =
      std::make_unique<ScheduledRows>(std::move(run), std::move(result_task));
  // The wrapper is added only when the trace is sampled and diagnostics are listened to; otherwise
  // the rows are read straight from ScheduledRows.
  if (context.sampled && runtime::diagnostics_listening()) {
    rows = std::make_unique<queries::TracedStream>(
        std::move(rows), queries::kLocationDistributor,
        queries::SpanDescription{std::string(child_procedure_name(kind)), "null"}, context);
  }
  // The rows must have run through the merge before finish is called, because a definition search
  // sorts and sends its rows there. If the run fails, the function returns first, so none of the
  // definition rows held in the merge go out.
  OSKEL_TRY(rows->run_to_completion(*merge));
  return merge->finish();
}

}  // namespace oskel::metric_series
