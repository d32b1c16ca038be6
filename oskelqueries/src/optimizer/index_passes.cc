/*
 * Turns the condition of a read or delete into an index instruction among that input's plan
 * directives. The pass hands the input to attach_instruction, which leaves the directives alone
 * unless there is a condition and a provider of declared indexes. choose_index_instruction then
 * looks for equalities the indexes can answer and converts the lookup to an IndexPredicate, and
 * add_index_instruction merges it with one already present. The condition is only read along the
 * way, so it stays on the input in full.
 */
#include "oskel/queries/optimizer/index_passes.h"

#include <utility>

#include "oskel/runtime/capabilities/get_declared_indexes.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/value/index/index_expression.h"
#include "oskel/std/panic.h"
#include "oskel/std/tree_fold.h"

namespace oskel::queries {

namespace {

// Converts a lookup node for node, without recursion (an `and` of many equalities nests as deep
// as it is long).
IndexPredicate to_instruction(const expr::IndexLookup& root) {
  using Kind = expr::IndexLookup::Kind;
  std::optional<IndexPredicate> out = fold_tree<IndexPredicate>(
      root, [](const expr::IndexLookup& node) { return node.kind != Kind::Term; },
      [](const expr::IndexLookup& node) -> std::optional<IndexPredicate> {
        return IndexPredicate::leaf(
            value::IndexExpression::index(declared_index_id(node.index)).to_text(),
            std::vector<uint8_t>(node.term.begin(), node.term.end()));
      },
      [](const expr::IndexLookup& node, IndexPredicate left, IndexPredicate right) {
        // Terms went through the leaf case, so a kind other than Or becomes And here. For (a and
        // b) or c, the first pair arrives as `left`, already joined with And, and is then joined
        // to c with Or.
        return IndexPredicate::join(
            node.kind == Kind::Or ? IndexPredicate::Kind::Or : IndexPredicate::Kind::And,
            std::move(left), std::move(right));
      });
  if (!out) panic("an index lookup's operator lacks an operand");
  return std::move(*out);
}

// Adds the instruction of `condition`; false when the level keeps its arguments.
bool attach_instruction(runtime::Namespace& ns, std::string_view source,
                        const std::optional<Expression>& condition,
                        std::vector<PlanDirective>& args) {
  if (!condition) return false;
  auto provider = ns.single_provider<runtime::GetDeclaredIndexesCapability>();
  if (!provider || !*provider) return false;
  // A provider of another concrete type gives null here, and the level stays as it is. The pointer
  // is borrowed from `provider`, which must therefore outlive `indexes`.
  auto* capability = dynamic_cast<expr::DeclaredIndexesCapability*>(provider->get());
  if (capability == nullptr) return false;
  // The declarations are read at the first equality against a constant, once per level.
  expr::DeclaredIndexSource indexes(*capability);
  std::optional<IndexPredicate> instruction = choose_index_instruction(*condition, indexes, source);
  if (!instruction) return false;
  add_index_instruction(args, std::move(*instruction));
  return true;
}

class ExpressionEqualityIndexes final : public OptimizerPass {
 public:
  std::string_view name() const override { return "choose expression equality indexes"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace& ns) const override {
    if (auto* read = std::get_if<ReadInput>(&level.input)) {
      attach_instruction(ns, read->source, read->condition, read->directives);
    } else if (auto* del = std::get_if<DeleteInput>(&level.input)) {
      attach_instruction(ns, del->source, del->condition, del->directives);
    }
    return level;
  }
};

}  // namespace

const OptimizerPass& expression_equality_indexes_pass() {
  static const ExpressionEqualityIndexes pass;
  return pass;
}

// Least significant byte first, so id 258 gives 2, 1 and fourteen zeros; declared_index_id reads
// the same order back.
std::array<uint8_t, 16> declared_index_id_bytes(u128 id) {
  std::array<uint8_t, 16> bytes{};
  store_u128_le(bytes.data(), id);
  return bytes;
}

u128 declared_index_id(const std::array<uint8_t, 16>& bytes) { return *ByteReader(bytes).le128(); }

std::optional<IndexPredicate> choose_index_instruction(const Expression& condition,
                                                       expr::DeclaredIndexSource& indexes,
                                                       std::string_view source) {
  std::optional<expr::IndexLookup> lookup = expr::equality_index_lookup(condition, indexes, source);
  if (!lookup) return std::nullopt;
  return to_instruction(*lookup);
}

void add_index_instruction(std::vector<PlanDirective>& args, IndexPredicate instruction) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (auto* existing = std::get_if<IndexPlanDirective>(&*it)) {
      // The predicate is moved out before the erase because `existing` points into the erased
      // element. The erase also invalidates `it`, so the loop has to stop at the first match.
      // Adding B to [A, x] gives [x, A and B].
      IndexPredicate earlier = std::move(existing->predicate);
      args.erase(it);
      instruction = IndexPredicate::join(IndexPredicate::Kind::And, std::move(earlier),
                                         std::move(instruction));
      break;
    }
  }
  args.emplace_back(IndexPlanDirective{std::move(instruction)});
}

}  // namespace oskel::queries
