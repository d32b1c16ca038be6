/*
 * Turns parsed directives into the plan's form and implements the IndexPredicate tree they use.
 * plan_directives visits the directives in order, converts index, fragment and bookmark directives
 * into plan entries, and collects fills separately; the remaining kinds panic. An index expression
 * becomes a binary tree of And and Or nodes over named leaves. Since such trees may be very deep,
 * copying, destroying, printing and comparing them use explicit stacks instead of recursion.
 */
#include "oskel/queries/plan/plan_directives.h"

#include <utility>

#include "oskel/std/panic.h"
#include "oskel/std/tree_fold.h"

namespace oskel::queries {
namespace {

std::string id_text(u128 id) {
  // The leaf text of the index expression, e.g. "1f".
  return value::IndexExpression::index(id).to_text();
}

// Converts an index expression node for node, without recursion (texts may chain any number of
// operators).
IndexPredicate convert_index(const value::IndexExpression& root) {
  using value::IndexExpression;
  // The first callback tells which nodes have operands, the second builds leaves, and the third
  // joins two finished sides. A union of 1f with the intersection of 2a and 3 becomes a tree that
  // prints as (1f[]|(2a[]&3[])).
  std::optional<IndexPredicate> out = fold_tree<IndexPredicate>(
      root, [](const IndexExpression& node) { return node.kind != IndexExpression::Kind::Index; },
      [](const IndexExpression& node) -> std::optional<IndexPredicate> {
        return IndexPredicate::leaf(id_text(node.id));
      },
      [](const IndexExpression& node, IndexPredicate left, IndexPredicate right) {
        // Only Union is tested: any other operator node becomes And.
        return IndexPredicate::join(node.kind == IndexExpression::Kind::Union
                                        ? IndexPredicate::Kind::Or
                                        : IndexPredicate::Kind::And,
                                    std::move(left), std::move(right));
      });
  if (!out) panic("an index expression's operator lacks an operand");
  return std::move(*out);
}

}  // namespace

IndexPredicate::IndexPredicate(const IndexPredicate& other)
    : kind(other.kind), name(other.name), numbers(other.numbers) {
  // Copies without recursion: each pending pair is (source, destination).
  std::vector<std::pair<const IndexPredicate*, IndexPredicate*>> todo{{&other, this}};
  // The destination already has its own kind, name and numbers when it is queued; a round creates
  // and fills its children. A missing child is skipped and stays null in the copy.
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    for (int side = 0; side < 2; ++side) {
      const auto& from = side == 0 ? src->left : src->right;
      auto& to = side == 0 ? dst->left : dst->right;
      if (!from) continue;
      to = std::make_unique<IndexPredicate>();
      to->kind = from->kind;
      to->name = from->name;
      to->numbers = from->numbers;
      todo.emplace_back(from.get(), to.get());
    }
  }
}

IndexPredicate& IndexPredicate::operator=(const IndexPredicate& other) {
  // The copy is finished before this object changes, so assigning from one of its own subtrees
  // works.
  if (this != &other) *this = IndexPredicate(other);
  return *this;
}

// Default destruction would recurse once per level and could exhaust the stack on a long chain.
// Here children are moved to a list before their parent dies, so each nested destructor call finds
// no children left.
IndexPredicate::~IndexPredicate() {
  std::vector<std::unique_ptr<IndexPredicate>> pending;
  if (left) pending.push_back(std::move(left));
  if (right) pending.push_back(std::move(right));
  while (!pending.empty()) {
    std::unique_ptr<IndexPredicate> n = std::move(pending.back());
    pending.pop_back();
    if (n->left) pending.push_back(std::move(n->left));
    if (n->right) pending.push_back(std::move(n->right));
  }
}

IndexPredicate IndexPredicate::leaf(std::string name, std::vector<uint8_t> numbers) {
  // `kind` is not set, so this relies on a new predicate being a leaf by default.
  IndexPredicate p;
  p.name = std::move(name);
  p.numbers = std::move(numbers);
  return p;
}

// Takes over both operands. `kind` must be And or Or, because a Leaf would make the other methods
// ignore the children.
IndexPredicate IndexPredicate::join(Kind kind, IndexPredicate left, IndexPredicate right) {
  IndexPredicate p;
  p.kind = kind;
  p.left = std::make_unique<IndexPredicate>(std::move(left));
  p.right = std::make_unique<IndexPredicate>(std::move(right));
  return p;
}

std::string IndexPredicate::to_text() const {
  // Pre-order over an explicit stack of nodes and the literal texts between them.
  std::string out;
  std::vector<std::variant<const IndexPredicate*, std::string_view>> todo{this};
  while (!todo.empty()) {
    // Taken by value, since the element is popped at once and later pushes may move the storage.
    auto item = todo.back();
    todo.pop_back();
    if (auto* text = std::get_if<std::string_view>(&item)) {
      out.append(*text);
      continue;
    }
    const IndexPredicate* n = std::get<const IndexPredicate*>(item);
    if (n->kind == Kind::Leaf) {
      out.append(n->name);
      out.push_back('[');
      for (uint8_t x : n->numbers) out.append(std::to_string(x));
      out.push_back(']');
      continue;
    }
    out.push_back('(');
    // Pushed in reverse, because the last entry comes off first: left side, operator, right side,
    // bracket. Two leaves a and b under And give (a[]&b[]). Both operands must exist, as they are
    // dereferenced when popped.
    todo.emplace_back(std::string_view(")"));
    todo.emplace_back(n->right.get());
    todo.emplace_back(std::string_view(n->kind == Kind::And ? "&" : "|"));
    todo.emplace_back(n->left.get());
  }
  return out;
}

// Compares structure, not meaning: a&b and b&a are different.
bool operator==(const IndexPredicate& a, const IndexPredicate& b) {
  std::vector<std::pair<const IndexPredicate*, const IndexPredicate*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind != y->kind || x->name != y->name || x->numbers != y->numbers) return false;
    if (x->kind != IndexPredicate::Kind::Leaf) {
      // Guards the dereferences in later rounds, so an operator node without both operands never
      // compares equal.
      if (!x->left || !y->left || !x->right || !y->right) return false;
      todo.emplace_back(x->left.get(), y->left.get());
      todo.emplace_back(x->right.get(), y->right.get());
    }
  }
  return true;
}

// Consumes its argument: patterns are moved out of the list. Plan entries keep the relative order
// of their directives. Callers must have taken out the kinds that panic below, such as `immediate`
// or `remote`.
PlannedDirectives plan_directives(std::vector<IntermediateDirective> directives) {
  PlannedDirectives out;
  for (IntermediateDirective& d : directives) {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, IndexDirective>) {
            out.plan.emplace_back(IndexPlanDirective{convert_index(x.predicate)});
          } else if constexpr (std::is_same_v<T, FragmentDirective>) {
            // A list that does not compile plans without a matcher; the failure is dropped.
            FragmentsPlanDirective fragments;
            auto compiled = compile_fragments(std::move(x.patterns));
            // Two separate tests: whether compiling succeeded, and whether it produced a pattern
            // set at all. Only then is a matcher stored, shared and read-only.
            if (compiled && *compiled) {
              fragments.matcher = std::make_shared<const value::PatternSet>(std::move(**compiled));
            }
            out.plan.emplace_back(std::move(fragments));
          } else if constexpr (std::is_same_v<T, BookmarkDirective>) {
            out.plan.emplace_back(BookmarkPlanDirective{x.every});
          } else if constexpr (std::is_same_v<T, FillDirective>) {
            // Fills do not become plan entries; they are returned in a list of their own, also in
            // input order.
            out.fills.push_back(x);
          } else if constexpr (std::is_same_v<T, ImmediateDirective>) {
            panic("unexpected `immediate` directive");
          } else if constexpr (std::is_same_v<T, InitialDirective>) {
            panic("unexpected `initial` directive");
          } else if constexpr (std::is_same_v<T, RemoteDirective>) {
            panic("unexpected `remote` directive");
          } else if constexpr (std::is_same_v<T, NoCacheDirective>) {
            panic("unexpected `nocache` directive");
          } else if constexpr (std::is_same_v<T, FixedNowDirective>) {
            panic("unexpected `fixed_now` directive");
          } else {
            // Makes the chain exhaustive: a new alternative in the variant stops the build here
            // until it gets a branch.
            static_assert(std::is_same_v<T, BackgroundDirective>);
            panic("unexpected `background` directive");
          }
        },
        d);
  }
  return out;
}

}  // namespace oskel::queries
