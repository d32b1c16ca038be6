/*
 * Turns a linked expression into a tree of evaluator nodes and holds the nodes' evaluation rules.
 * The compiler consumes the linked tree from the root down, writes each result straight into its
 * parent's place, and replaces common column comparisons with single nodes that read the row
 * directly. At run time each node evaluates its children against a context of row and slots;
 * undefined is the absent value and mostly spreads upward, while the logical nodes turn it into a
 * boolean. Blocks and iterations evaluate their bodies in a nested copy of the context, so their
 * bindings stay invisible outside.
 */
#include "oskel/value/expr/compiler.h"

#include <boost/container/small_vector.hpp>

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/functions/compare_ops.h"
#include "oskel/value/functions/regex_intrinsics.h"
#include "oskel/value/value/members.h"

namespace oskel::expr {

using value::Member;
using value::ShortStr;
using value::Value;

// Copies the context for a body with bindings of its own. The row is shared, but slot values are
// cloned, so writing a slot in the copy leaves the enclosing context unchanged.
EvalContext EvalContext::nested() const {
  EvalContext out;
  out.row = row;
  const std::span<const Value> enclosing = slots.slots();
  // Making all the slots first keeps the numbering and width equal to the enclosing vector; the
  // loop can then skip the empty ones.
  if (!enclosing.empty()) out.slots.push_missing(enclosing.size());
  for (size_t i = 0; i < enclosing.size(); ++i) {
    if (enclosing[i].is_present()) out.slots.set(i, enclosing[i].clone());
  }
  return out;
}

namespace {

// The truth test of conditions and logical nodes: null, undefined, numbers and strings all count
// as not true, without any conversion.
bool exactly_true(const Value& v) { return v.is_bool() && v.as_bool(); }

// The member of an object value by name (a view from a view, the value itself from an owned
// object); undefined for any other value.
Value member_of(Value object, std::string_view name) {
  // Checked before the move, since take_member is meant for objects alone.
  if (!object.is_object()) return Value::absent();
  return value::take_member(std::move(object), name);
}

// The row entry at `index` as a view; undefined past the end.
Value column_view(const EvalContext& ctx, uint64_t index) {
  if (index >= ctx.row.size()) return Value::absent();
  const Value& v = ctx.row[index];
  return v.is_absent() ? Value::absent() : v.view();
}

// The member of the row entry at `column` by name, as a view, without any intermediate value.
const Value* column_member(const EvalContext& ctx, uint64_t column, std::string_view name) {
  // A null pointer stands for three cases: no such column, an entry that is no object, or no
  // member of that name. A non-null one points into the row and lasts as long as the row's data.
  if (column >= ctx.row.size()) return nullptr;
  const Value& v = ctx.row[column];
  if (!v.is_object()) return nullptr;
  const std::span<const Member> members = v.as_members();
  auto [at, found] = value::find_member_sorted(members, name);
  return found ? &members[at].value : nullptr;
}

// Builds a node object on the heap and wraps it as a CompiledNode. The plain functions below are
// wrapped directly instead, as they carry no data.
template <class T, class... A>
CompiledNode boxed(A&&... args) {
  return CompiledNode(std::unique_ptr<Evaluator>(std::make_unique<T>(std::forward<A>(args)...)));
}

Value null_node(const EvalContext&) { return Value::null(); }
Value true_node(const EvalContext&) { return Value::boolean(true); }
Value false_node(const EvalContext&) { return Value::boolean(false); }
Value undefined_node(const EvalContext&) { return Value::absent(); }

// String, number and structure constants: one owned value prepared at compile time, handed out
// as a view (a decimal or a 128-bit integer is copied).
struct ConstantNode final : Evaluator {
  explicit ConstantNode(Value v) : value(std::move(v)) {}
  // The view refers to this node's value, so the result must not be used after the compiled tree
  // is gone.
  Value evaluate(const EvalContext&) const override { return value.view(); }
  CompiledNode clone_boxed() const override { return boxed<ConstantNode>(value.clone()); }
  Value value;
};

// Reads a slot. An index past the end and an empty slot both give undefined.
struct RegisterNode final : Evaluator {
  explicit RegisterNode(uint64_t i) : index(i) {}
  Value evaluate(const EvalContext& ctx) const override {
    const std::span<const Value> slots = ctx.slots.slots();
    if (index >= slots.size() || slots[index].is_absent()) return Value::absent();
    // Cloned, not viewed: a block's slots live in a local context that is destroyed when the block
    // returns, and a view of a slot would then point to released data.
    return slots[index].clone();
  }
  CompiledNode clone_boxed() const override { return boxed<RegisterNode>(index); }
  uint64_t index;
};

struct ColumnNode final : Evaluator {
  explicit ColumnNode(uint64_t i) : index(i) {}
  Value evaluate(const EvalContext& ctx) const override { return column_view(ctx, index); }
  CompiledNode clone_boxed() const override { return boxed<ColumnNode>(index); }
  // Lets a holder of the node recognize a bare column read and learn its index without evaluating
  // it.
  std::optional<uint64_t> column_read() const override { return index; }
  uint64_t index;
};

// Member access on any computed object. compile_accessor uses it when the target is not directly a
// column.
struct MemberNode final : Evaluator {
  MemberNode(std::string n, CompiledNode o) : name(std::move(n)), object(std::move(o)) {}
  Value evaluate(const EvalContext& ctx) const override {
    return member_of(object.evaluate(ctx), name);
  }
  CompiledNode clone_boxed() const override { return boxed<MemberNode>(name, object.clone()); }
  std::string name;
  CompiledNode object;
};

// Member access whose target is a column: the member is found in the row itself, so no value is
// made for the object around it.
struct ColumnMemberNode final : Evaluator {
  ColumnMemberNode(std::string n, uint64_t c) : name(std::move(n)), column(c) {}
  Value evaluate(const EvalContext& ctx) const override {
    const Value* m = column_member(ctx, column, name);
    return m != nullptr ? m->view() : Value::absent();
  }
  CompiledNode clone_boxed() const override { return boxed<ColumnMemberNode>(name, column); }
  std::string name;
  uint64_t column;
};

// An input column's member compared with a constant: the filter shape met most often, in one
// node that reads the member in place.
template <bool kEqual>
struct ColumnMemberCompareNode final : Evaluator {
  ColumnMemberCompareNode(std::string n, Value c, uint64_t col)
      : name(std::move(n)), constant(std::move(c)), column(col) {}
  Value evaluate(const EvalContext& ctx) const override {
    const Value* m = column_member(ctx, column, name);
    // A missing member makes the comparison undefined, for `<>` as well as for `=`; it does not
    // count as different.
    if (m == nullptr) return Value::absent();
    // One expression serves both operators. For `<>` kEqual is false: equal operands give true ==
    // false, hence false, and different ones give false == false, hence true.
    return Value::boolean(Value::eq(*m, constant) == kEqual);
  }
  CompiledNode clone_boxed() const override {
    return boxed<ColumnMemberCompareNode>(name, constant.clone(), column);
  }
  std::string name;
  Value constant;
  uint64_t column;
};

// An input column compared with a constant, tested on the row in place.
struct ColumnCompareNode final : Evaluator {
  explicit ColumnCompareNode(ColumnComparison c) : comparison(std::move(c)) {}
  Value evaluate(const EvalContext& ctx) const override { return comparison.evaluate(ctx.row); }
  CompiledNode clone_boxed() const override {
    // Built field by field because the constant has to be cloned explicitly.
    return boxed<ColumnCompareNode>(ColumnComparison{comparison.column, comparison.constant.clone(),
                                                     comparison.op, comparison.constant_first});
  }
  // Exposes the comparison so that it can be tested on rows without going through the node. The
  // pointer lasts as long as the node.
  const ColumnComparison* column_comparison() const override { return &comparison; }
  ColumnComparison comparison;
};

// Indexing by a computed key: arrays take a decimal, objects a string. Any other pairing, such as
// an array with the key "0", is undefined. The target is evaluated first, and the key not at all
// when the target is neither array nor object.
struct IndexNode final : Evaluator {
  IndexNode(CompiledNode o, CompiledNode i) : object(std::move(o)), index(std::move(i)) {}
  Value evaluate(const EvalContext& ctx) const override {
    Value target = object.evaluate(ctx);
    if (target.is_array()) {
      Value at = index.evaluate(ctx);
      if (!at.is_decimal()) return Value::absent();
      std::optional<uint64_t> i = decimal_to_u64(at.as_decimal());
      const std::span<const Value> elements = target.as_elements();
      // Both a decimal that has no uint64_t form and an index equal to or above the length end
      // here; with three elements the last valid index is 2.
      if (!i || *i >= elements.size()) return Value::absent();
      // An owned array is a temporary that dies on return, so its element is moved out; a view of
      // it would dangle. An array view's data lives elsewhere, so there a view of the element is
      // enough.
      if (target.kind() == value::Kind::Array) return std::move(target.owned_elements()[*i]);
      return elements[*i].view();
    }
    if (target.is_object()) {
      Value at = index.evaluate(ctx);
      if (!at.is_string()) return Value::absent();
      return value::take_member(std::move(target), at.as_str());
    }
    return Value::absent();
  }
  CompiledNode clone_boxed() const override {
    return boxed<IndexNode>(object.clone(), index.clone());
  }
  CompiledNode object;
  CompiledNode index;
};

// Copies a child list in order, node by node, for the clone_boxed functions of nodes with several
// children.
std::vector<CompiledNode> clone_all(const std::vector<CompiledNode>& nodes) {
  std::vector<CompiledNode> out;
  out.reserve(nodes.size());
  for (const CompiledNode& n : nodes) out.push_back(n.clone());
  return out;
}

// Builds an array from its element nodes, left to right.
struct ArrayNode final : Evaluator {
  explicit ArrayNode(std::vector<CompiledNode> e) : elements(std::move(e)) {}
  Value evaluate(const EvalContext& ctx) const override {
    std::vector<Value> values;
    values.reserve(elements.size());
    for (const CompiledNode& e : elements) {
      Value v = e.evaluate(ctx);
      // One undefined element makes the whole array undefined and ends the evaluation: for three
      // elements of which the second is undefined, the third is not evaluated. A null element is
      // kept.
      if (v.is_absent()) return Value::absent();
      values.push_back(std::move(v));
    }
    return Value::array(std::move(values));
  }
  CompiledNode clone_boxed() const override { return boxed<ArrayNode>(clone_all(elements)); }
  std::vector<CompiledNode> elements;
};

// Builds an object. The three vectors run in parallel, entry i of each describing one member, so
// they must keep equal length and order.
struct ObjectNode final : Evaluator {
  ObjectNode(std::vector<std::string> n, std::vector<CompiledNode> v)
      : names(std::move(n)), values(std::move(v)) {
    // The names are constant, so they are scanned for escapes once here and not for every row.
    escapes.reserve(names.size());
    for (const std::string& name : names) escapes.push_back(Value::text_needs_escape(name));
  }
  Value evaluate(const EvalContext& ctx) const override {
    std::vector<Member> members;
    members.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      Value v = values[i].evaluate(ctx);
      // As with arrays, a single undefined member makes the whole object undefined; the member is
      // not just left out.
      if (v.is_absent()) return Value::absent();
      members.emplace_back(ShortStr::owned(names[i]), escapes[i], std::move(v));
    }
    return Value::object(std::move(members));
  }
  CompiledNode clone_boxed() const override { return boxed<ObjectNode>(names, clone_all(values)); }
  std::vector<std::string> names;  // in member order: bytes, a prefix first
  std::vector<CompiledNode> values;
  std::vector<bool> escapes;  // whether each name holds a byte JSON must escape
};

// Evaluates the condition and then just one of the branches. A condition that is null, undefined
// or not a boolean selects the else branch.
struct ConditionalNode final : Evaluator {
  ConditionalNode(CompiledNode c, CompiledNode t, CompiledNode e)
      : condition(std::move(c)), then_branch(std::move(t)), else_branch(std::move(e)) {}
  Value evaluate(const EvalContext& ctx) const override {
    return exactly_true(condition.evaluate(ctx)) ? then_branch.evaluate(ctx)
                                                 : else_branch.evaluate(ctx);
  }
  CompiledNode clone_boxed() const override {
    return boxed<ConditionalNode>(condition.clone(), then_branch.clone(), else_branch.clone());
  }
  CompiledNode condition, then_branch, else_branch;
};

// A block with one binding, kept apart from BlockNode so that it needs no vectors.
struct SingleBindingBlockNode final : Evaluator {
  SingleBindingBlockNode(CompiledNode v, CompiledNode b, uint64_t r)
      : value(std::move(v)), body(std::move(b)), reg(r) {}
  Value evaluate(const EvalContext& ctx) const override {
    // Evaluated in the enclosing context, before the copy is made, so the binding cannot see
    // itself.
    Value v = value.evaluate(ctx);
    EvalContext inner = ctx.nested();
    // An undefined value is stored like any other: the slot is empty, the body still runs and
    // reads undefined from it.
    inner.slots.set(reg, std::move(v));
    return body.evaluate(inner);
  }
  CompiledNode clone_boxed() const override {
    return boxed<SingleBindingBlockNode>(value.clone(), body.clone(), reg);
  }
  CompiledNode value, body;
  uint64_t reg;
};

// A block with several bindings; regs[i] is the slot that receives values[i].
struct BlockNode final : Evaluator {
  BlockNode(std::vector<uint64_t> r, std::vector<CompiledNode> v, CompiledNode b)
      : regs(std::move(r)), values(std::move(v)), body(std::move(b)) {}
  Value evaluate(const EvalContext& ctx) const override {
    // Every binding's value is computed in the enclosing context: a binding does not see the
    // bindings before it.
    EvalContext inner = ctx.nested();
    // The values read ctx while the writes go to inner. If regs is {3, 4} and the second value
    // reads slot 3, it gets the enclosing slot 3, not the value just stored.
    for (size_t i = 0; i < values.size(); ++i) inner.slots.set(regs[i], values[i].evaluate(ctx));
    return body.evaluate(inner);
  }
  CompiledNode clone_boxed() const override {
    return boxed<BlockNode>(regs, clone_all(values), body.clone());
  }
  std::vector<uint64_t> regs;
  std::vector<CompiledNode> values;
  CompiledNode body;
};

// Calls the function anew on every evaluation; the result is not kept.
struct NullaryCallNode final : Evaluator {
  explicit NullaryCallNode(value::NullaryBuiltin f) : fn(f) {}
  Value evaluate(const EvalContext&) const override { return fn(); }
  CompiledNode clone_boxed() const override { return boxed<NullaryCallNode>(fn); }
  value::NullaryBuiltin fn;
};

// An undefined argument makes the call undefined without running the function, so the function
// receives present values only. Null is present and is passed on.
struct UnaryCallNode final : Evaluator {
  UnaryCallNode(value::UnaryBuiltin f, CompiledNode a) : fn(f), arg(std::move(a)) {}
  Value evaluate(const EvalContext& ctx) const override {
    Value a = arg.evaluate(ctx);
    if (a.is_absent()) return Value::absent();
    return fn(std::move(a));
  }
  CompiledNode clone_boxed() const override { return boxed<UnaryCallNode>(fn, arg.clone()); }
  value::UnaryBuiltin fn;
  CompiledNode arg;
};

// Arguments are evaluated left to right and the first undefined one ends the call, so the second
// is not evaluated when the first is undefined.
struct BinaryCallNode final : Evaluator {
  BinaryCallNode(value::BinaryBuiltin f, CompiledNode a, CompiledNode b)
      : fn(f), first(std::move(a)), second(std::move(b)) {}
  Value evaluate(const EvalContext& ctx) const override {
    Value a = first.evaluate(ctx);
    if (a.is_absent()) return Value::absent();
    Value b = second.evaluate(ctx);
    if (b.is_absent()) return Value::absent();
    return fn(std::move(a), std::move(b));
  }
  CompiledNode clone_boxed() const override {
    return boxed<BinaryCallNode>(fn, first.clone(), second.clone());
  }
  value::BinaryBuiltin fn;
  CompiledNode first, second;
};

// Follows the rule of the two-argument call: the first undefined argument decides the result, and
// the arguments after it are not evaluated.
struct TernaryCallNode final : Evaluator {
  TernaryCallNode(value::TernaryBuiltin f, CompiledNode a, CompiledNode b, CompiledNode c)
      : fn(f), first(std::move(a)), second(std::move(b)), third(std::move(c)) {}
  Value evaluate(const EvalContext& ctx) const override {
    Value a = first.evaluate(ctx);
    if (a.is_absent()) return Value::absent();
    Value b = second.evaluate(ctx);
    if (b.is_absent()) return Value::absent();
    Value c = third.evaluate(ctx);
    if (c.is_absent()) return Value::absent();
    return fn(std::move(a), std::move(b), std::move(c));
  }
  CompiledNode clone_boxed() const override {
    return boxed<TernaryCallNode>(fn, first.clone(), second.clone(), third.clone());
  }
  value::TernaryBuiltin fn;
  CompiledNode first, second, third;
};

// A call with four required arguments and any number of further ones. An undefined value among the
// first four makes the call undefined.
struct NaryCallNode final : Evaluator {
  NaryCallNode(NaryBuiltin f, std::vector<CompiledNode> l, std::vector<CompiledNode> r)
      : fn(f), leading(std::move(l)), rest(std::move(r)) {}
  Value evaluate(const EvalContext& ctx) const override {
    std::array<Value, 4> head;
    for (size_t i = 0; i < 4; ++i) {
      // Indexed without a bounds check, so `leading` must hold four nodes; compile_call fills it
      // from the first four arguments.
      head[i] = leading[i].evaluate(ctx);
      if (head[i].is_absent()) return Value::absent();
    }
    // Undefined further arguments are left out of the list the function receives.
    boost::container::small_vector<Value, 4> more;
    for (const CompiledNode& n : rest) {
      Value v = n.evaluate(ctx);
      // Leaving a value out shifts the ones after it. With six arguments of which the fifth is
      // undefined, the function gets a list of one, holding the sixth at position 0.
      if (v.is_present()) more.push_back(std::move(v));
    }
    // Both spans refer to locals of this call, so they are valid just while the function runs.
    return fn(std::span<const Value, 4>(head), std::span<const Value>(more.data(), more.size()));
  }
  CompiledNode clone_boxed() const override {
    return boxed<NaryCallNode>(fn, clone_all(leading), clone_all(rest));
  }
  NaryBuiltin fn;
  std::vector<CompiledNode> leading;  // four
  std::vector<CompiledNode> rest;
};

// Negation that always gives a boolean: anything but true, undefined and null included, becomes
// true. An ordinary unary call would stay undefined here.
struct NotNode final : Evaluator {
  explicit NotNode(CompiledNode a) : arg(std::move(a)) {}
  Value evaluate(const EvalContext& ctx) const override {
    return Value::boolean(!exactly_true(arg.evaluate(ctx)));
  }
  CompiledNode clone_boxed() const override { return boxed<NotNode>(arg.clone()); }
  CompiledNode arg;
};

// Turns presence into a boolean. Null is a present value and therefore counts as defined.
struct IsDefinedNode final : Evaluator {
  explicit IsDefinedNode(CompiledNode a) : arg(std::move(a)) {}
  Value evaluate(const EvalContext& ctx) const override {
    return Value::boolean(arg.evaluate(ctx).is_present());
  }
  CompiledNode clone_boxed() const override { return boxed<IsDefinedNode>(arg.clone()); }
  CompiledNode arg;
};

// Gives true when both sides are exactly true, otherwise false, never undefined. The second side
// is not evaluated unless the first is true.
struct AndNode final : Evaluator {
  AndNode(CompiledNode a, CompiledNode b) : first(std::move(a)), second(std::move(b)) {}
  Value evaluate(const EvalContext& ctx) const override {
    return Value::boolean(exactly_true(first.evaluate(ctx)) && exactly_true(second.evaluate(ctx)));
  }
  CompiledNode clone_boxed() const override {
    return boxed<AndNode>(first.clone(), second.clone());
  }
  CompiledNode first, second;
};

// Gives true when either side is exactly true. An undefined first side does not end the
// evaluation; the second side still decides.
struct OrNode final : Evaluator {
  OrNode(CompiledNode a, CompiledNode b) : first(std::move(a)), second(std::move(b)) {}
  Value evaluate(const EvalContext& ctx) const override {
    return Value::boolean(exactly_true(first.evaluate(ctx)) || exactly_true(second.evaluate(ctx)));
  }
  CompiledNode clone_boxed() const override { return boxed<OrNode>(first.clone(), second.clone()); }
  CompiledNode first, second;
};

// Null and undefined on the first side both lead to the second, whose result is returned as it is,
// even if that is null or undefined. A first value of false is kept.
struct CoalesceNode final : Evaluator {
  CoalesceNode(CompiledNode a, CompiledNode b) : first(std::move(a)), second(std::move(b)) {}
  Value evaluate(const EvalContext& ctx) const override {
    Value a = first.evaluate(ctx);
    if (a.is_present() && !a.is_null()) return a;
    return second.evaluate(ctx);
  }
  CompiledNode clone_boxed() const override {
    return boxed<CoalesceNode>(first.clone(), second.clone());
  }
  CompiledNode first, second;
};

// Runs a regular expression step whose pattern was compiled with the expression; per row just the
// text and a possible replacement are evaluated.
struct RegexNode final : Evaluator {
  explicit RegexNode(value::RegexStep<CompiledNode> s) : step(std::move(s)) {}
  Value evaluate(const EvalContext& ctx) const override { return step.evaluate(ctx); }
  CompiledNode clone_boxed() const override { return boxed<RegexNode>(step.clone()); }
  value::RegexStep<CompiledNode> step;
};

// `some` (kSome true) and `every` (kSome false) in one loop: it stops at the first element whose
// result equals kSome and otherwise answers the opposite. An empty collection therefore gives
// false for `some` and true for `every`.
template <bool kSome>
struct IterationNode final : Evaluator {
  IterationNode(CompiledNode c, CompiledNode b, uint64_t r)
      : collection(std::move(c)), body(std::move(b)), reg(r) {}
  Value evaluate(const EvalContext& ctx) const override {
    Value items = collection.evaluate(ctx);
    // A collection that is neither array nor object, null included, makes the result undefined,
    // not false.
    if (!items.is_array() && !items.is_object()) return Value::absent();
    // One copy of the context serves the whole loop, each element replacing the last in the slot.
    // It is declared after `items` and so destroyed before it, which keeps the views in the slot
    // from outliving their data.
    EvalContext inner = ctx.nested();
    // Results that are not booleans decide nothing.
    auto decides = [&](const Value& element) {
      inner.slots.set(reg, element.view());
      const Value r = body.evaluate(inner);
      // For `every`, results of true and then null over two elements give true, because null is no
      // boolean and cannot stop the loop.
      return r.is_bool() && r.as_bool() == kSome;
    };
    if (items.is_array()) {
      for (const Value& e : items.as_elements()) {
        if (decides(e)) return Value::boolean(kSome);
      }
    } else {
      // Objects are iterated by member value; the body does not get to see the names.
      for (const Member& m : items.as_members()) {
        if (decides(m.value)) return Value::boolean(kSome);
      }
    }
    // Reached when no element decided the result.
    return Value::boolean(!kSome);
  }
  CompiledNode clone_boxed() const override {
    return boxed<IterationNode>(collection.clone(), body.clone(), reg);
  }
  CompiledNode collection, body;
  uint64_t reg;
};

// Ends the program for a call whose function does not fit its argument count. `shape` indexes the
// table, with 4 for the n-ary form, so it must lie between 0 and 4.
[[noreturn]] void unrecognized_call(int shape, const LinkedCallee& callee) {
  static constexpr std::string_view kForms[] = {
      "unrecognized nullary call ", "unrecognized unary call ", "unrecognized binary call ",
      "unrecognized ternary call ", "unrecognized n-ary call "};
  const std::string_view name =
      callee.is_intrinsic() ? intrinsic_name(callee.intrinsic()) : callee.name;
  panic(std::string(kForms[shape]) + std::string(name));
}

// The slot number of a binding. A variable linked to a column is a broken rule of the linked tree,
// so it panics and does not become a CompileError.
uint64_t register_of(const LinkedVariable& v) {
  if (!v.is_slot()) panic("block and lambda parameters are always in registers");
  return v.index();
}

// The node a result is compiled into until it is known.
CompiledNode unset() { return CompiledNode(undefined_node); }

// Recursive compiler over the linked tree. Its one piece of state is the error: a function that
// answers false has left it in error_, and every caller passes the false up at once, so the first
// error found is the one reported.
class Compiler {
 public:
  Compiler() = default;

  // Compiles `e` into `out`; on failure keeps the error for take_error() and answers false. A
  // level of the tree costs two small frames, this dispatch and its kind's function: the result
  // goes straight into its place in the parent, never through a returned expected<> held across
  // the recursion, and the work that is not recursion (fusing, building a node, compiling a
  // pattern) runs in functions of its own. So the deepest trees compile on a small stack.
  bool compile(LinkedExpression e, CompiledNode& out) {
    // `e` is held by value, so the functions for each kind take references into it and may move
    // its children out.
    switch (e.kind()) {
      case NodeKind::Constant: return compile_constant(std::as_const(e).as<Constant>(), out);
      case NodeKind::Accessor: return compile_accessor(e.as<LinkedExpression::Accessor>(), out);
      case NodeKind::Indexer: return compile_indexer(e.as<LinkedExpression::Indexer>(), out);
      case NodeKind::Call: return compile_call(e.as<LinkedExpression::Call>(), out);
      case NodeKind::Array: return compile_array(e.as<LinkedExpression::Array>(), out);
      case NodeKind::Object: return compile_object(e.as<LinkedExpression::Object>(), out);
      case NodeKind::Variable: return compile_variable(e.as<LinkedVariable>(), out);
      case NodeKind::Lambda:
        // A lambda anywhere but as the body of `some` or `every` has no value.
        out = CompiledNode(undefined_node);
        return true;
      case NodeKind::Block: return compile_block(e.as<LinkedExpression::Block>(), out);
      case NodeKind::IfThenElse: return compile_if(e.as<LinkedExpression::IfThenElse>(), out);
    }
    panic("internal error: entered unreachable code");
  }

  // To be called only after compile() answered false, since it reads the optional without a check.
  // It leaves the compiler with no error.
  CompileError take_error() {
    CompileError e = std::move(*error_);
    error_.reset();
    return e;
  }

 private:
  [[gnu::noinline]] static bool compile_variable(const LinkedVariable& v, CompiledNode& out) {
    // A linked variable is either a slot of the context or a column of the row; the test picks the
    // node that reads the right one.
    if (v.is_slot()) {
      out = boxed<RegisterNode>(v.index());
    } else {
      out = boxed<ColumnNode>(v.index());
    }
    return true;
  }

  [[gnu::noinline]] bool compile_accessor(LinkedExpression::Accessor& a, CompiledNode& out) {
    // A column target is merged with the access into one node; its name can be moved out because
    // nothing reads the accessor afterwards.
    if (const auto* v = a.target.get_if<LinkedVariable>(); v != nullptr && v->is_column()) {
      out = boxed<ColumnMemberNode>(std::move(a.name), v->index());
      return true;
    }
    CompiledNode object = unset();
    if (!compile(std::move(a.target), object)) return false;
    out = boxed<MemberNode>(std::move(a.name), std::move(object));
    return true;
  }

  [[gnu::noinline]] bool compile_indexer(LinkedExpression::Indexer& x, CompiledNode& out) {
    CompiledNode object = unset();
    // The target comes before the index, so when both are faulty the target's error is reported.
    if (!compile(std::move(x.target), object)) return false;
    CompiledNode index = unset();
    if (!compile(std::move(x.index), index)) return false;
    out = boxed<IndexNode>(std::move(object), std::move(index));
    return true;
  }

  [[gnu::noinline]] bool compile_array(LinkedExpression::Array& a, CompiledNode& out) {
    std::vector<CompiledNode> elements;
    elements.reserve(a.elements.size());
    for (LinkedExpression& el : a.elements) {
      if (!push(elements, std::move(el))) return false;
    }
    out = boxed<ArrayNode>(std::move(elements));
    return true;
  }

  [[gnu::noinline]] bool compile_object(LinkedExpression::Object& o, CompiledNode& out) {
    std::vector<std::string> names;
    std::vector<CompiledNode> values;
    auto& entries = o.members.entries();
    names.reserve(entries.size());
    values.reserve(entries.size());
    // The order of the entries is kept, because ObjectNode hands its members to Value::object in
    // the order of its names and does not sort them.
    for (auto& [name, member] : entries) {
      if (!push(values, std::move(member))) return false;
      names.push_back(std::move(name));
    }
    out = boxed<ObjectNode>(std::move(names), std::move(values));
    return true;
  }

  [[gnu::noinline]] bool compile_if(LinkedExpression::IfThenElse& i, CompiledNode& out) {
    // Three places are filled in turn, and the node is built only once all three parts have
    // compiled.
    CompiledNode c = unset(), t = unset(), f = unset();
    if (!compile(std::move(i.condition), c)) return false;
    if (!compile(std::move(i.then_branch), t)) return false;
    if (!compile(std::move(i.else_branch), f)) return false;
    out = boxed<ConditionalNode>(std::move(c), std::move(t), std::move(f));
    return true;
  }

  // Compiles `e` onto `out`.
  bool push(std::vector<CompiledNode>& out, LinkedExpression e) {
    // The place is added first and then filled. The reference to it holds during the recursion
    // because compiling a child works on vectors of its own and does not grow this one.
    out.push_back(unset());
    return compile(std::move(e), out.back());
  }

  // Records the error and answers false, so that a caller can return the call directly.
  [[gnu::noinline]] bool fail(CompileError e) {
    error_.emplace(std::move(e));
    return false;
  }

  // Null and booleans become plain functions; every other constant becomes a ConstantNode whose
  // value must own its data, as the linked tree is gone after compilation.
  [[gnu::noinline]] bool compile_constant(const Constant& c, CompiledNode& out) {
    switch (c.form()) {
      case Constant::Form::Null: out = CompiledNode(null_node); return true;
      case Constant::Form::Bool:
        out = CompiledNode(c.as_bool() ? true_node : false_node);
        return true;
      case Constant::Form::Str: {
        const std::string& text = c.as_str();
        // The escape flag is worked out once here and travels with the value.
        out = boxed<ConstantNode>(Value::string(text, Value::text_needs_escape(text)));
        return true;
      }
      case Constant::Form::Num: {
        // The number is parsed from its text. It may come back as a decimal, a 128-bit integer or
        // number text; any other outcome is a compile error.
        Value n = Constant::parse_json(c.num_text());
        if (!n.is_decimal() && !n.is_uint128() && !n.is_number_text()) {
          return fail(CompileError::number_constant());
        }
        // A number text view borrows the text of the constant, which is released with the tree, so
        // it is replaced by a value made from that text.
        if (n.kind() == value::Kind::NumberTextView) n = Value::number_text(n.as_number_text());
        out = boxed<ConstantNode>(std::move(n));
        return true;
      }
      case Constant::Form::Array:
      case Constant::Form::Object: out = boxed<ConstantNode>(c.to_value().to_owned()); return true;
    }
    panic("internal error: entered unreachable code");
  }

  // Compiles the body before the bindings, so an error in the body is reported ahead of one in a
  // binding.
  [[gnu::noinline]] bool compile_block(LinkedExpression::Block& b, CompiledNode& out) {
    CompiledNode body = unset();
    if (!compile(std::move(b.body), body)) return false;
    // Without bindings there is no slot to set, so the body stands for the block and no context is
    // copied at run time.
    if (b.bindings.empty()) {
      out = std::move(body);
      return true;
    }
    if (b.bindings.size() == 1) {
      const uint64_t reg = register_of(b.bindings[0].first);
      CompiledNode value = unset();
      if (!compile(std::move(b.bindings[0].second), value)) return false;
      out = boxed<SingleBindingBlockNode>(std::move(value), std::move(body), reg);
      return true;
    }
    std::vector<uint64_t> regs;
    std::vector<CompiledNode> values;
    for (auto& [var, val] : b.bindings) {
      // Slot and value are appended in the same turn, which keeps the two lists parallel as
      // BlockNode needs.
      regs.push_back(register_of(var));
      if (!push(values, std::move(val))) return false;
    }
    out = boxed<BlockNode>(std::move(regs), std::move(values), std::move(body));
    return true;
  }

  // Chooses the node by the number of arguments. The function held by the callee must be of the
  // matching type; if not, the case breaks out of the switch and ends in the panic below it.
  [[gnu::noinline]] bool compile_call(LinkedExpression::Call& call, CompiledNode& out) {
    const LinkedCallee& callee = call.target;
    // Read before the arguments are moved into a vector.
    const int shape = call.args.form();
    if (callee.is_intrinsic()) return compile_intrinsic(callee, shape, call.args, out);
    std::vector<LinkedExpression> args = std::move(call.args).into_vector();
    switch (shape) {
      case 0:
        if (auto f = std::get_if<value::NullaryBuiltin>(&callee.function)) {
          out = boxed<NullaryCallNode>(*f);
          return true;
        }
        break;
      case 1:
        if (auto f = std::get_if<value::UnaryBuiltin>(&callee.function)) {
          CompiledNode a = unset();
          if (!compile(std::move(args[0]), a)) return false;
          out = boxed<UnaryCallNode>(*f, std::move(a));
          return true;
        }
        break;
      case 2:
        if (auto f = std::get_if<value::BinaryBuiltin>(&callee.function)) {
          // Both attempts just look at the arguments and copy what they need. When they answer
          // false the arguments are still whole, and the general call below can move them.
          if (column_member_compare(callee, args, out) || column_compare(callee, args, out)) {
            return true;
          }
          CompiledNode a = unset(), b = unset();
          if (!compile(std::move(args[0]), a)) return false;
          if (!compile(std::move(args[1]), b)) return false;
          out = boxed<BinaryCallNode>(*f, std::move(a), std::move(b));
          return true;
        }
        break;
      case 3:
        if (auto f = std::get_if<value::TernaryBuiltin>(&callee.function)) {
          CompiledNode a = unset(), b = unset(), c = unset();
          if (!compile(std::move(args[0]), a)) return false;
          if (!compile(std::move(args[1]), b)) return false;
          if (!compile(std::move(args[2]), c)) return false;
          out = boxed<TernaryCallNode>(*f, std::move(a), std::move(b), std::move(c));
          return true;
        }
        break;
      default:
        if (auto f = std::get_if<NaryBuiltin>(&callee.function)) {
          std::vector<CompiledNode> leading;
          std::vector<CompiledNode> rest;
          for (size_t i = 0; i < args.size(); ++i) {
            // Arguments 0 to 3 go to `leading`, which NaryCallNode reads without a check, and the
            // others to `rest`.
            if (!push(i < 4 ? leading : rest, std::move(args[i]))) return false;
          }
          out = boxed<NaryCallNode>(*f, std::move(leading), std::move(rest));
          return true;
        }
        break;
    }
    unrecognized_call(shape, callee);
  }

  // `col(N).name = constant` and `<>`: one node that compares the member in place.
  [[gnu::noinline]] static bool column_member_compare(const LinkedCallee& callee,
                                                      std::vector<LinkedExpression>& args,
                                                      CompiledNode& out) {
    // Only this order of operands is matched: with the constant on the left the call is compiled
    // as an ordinary binary call.
    const auto* accessor = args[0].get_if<LinkedExpression::Accessor>();
    const auto* constant = args[1].get_if<Constant>();
    if (accessor == nullptr || constant == nullptr) return false;
    const auto* column = accessor->target.get_if<LinkedVariable>();
    if (column == nullptr || !column->is_column()) return false;
    if (callee.name != "eq" && callee.name != "ne") return false;
    Value c = constant->to_value();
    // A constant that yields no value is left to the general call.
    if (c.is_absent()) return false;
    // The node outlives the linked tree, so it needs a constant that borrows nothing from it.
    c = std::move(c).into_owned_tree();
    if (callee.name == "eq") {
      out = boxed<ColumnMemberCompareNode<true>>(accessor->name, std::move(c), column->index());
    } else {
      out = boxed<ColumnMemberCompareNode<false>>(accessor->name, std::move(c), column->index());
    }
    return true;
  }

  // `col(N) = constant`, `<>` and the four orderings, the constant on either side: one node that
  // compares the row's entry in place.
  [[gnu::noinline]] static bool column_compare(const LinkedCallee& callee,
                                               std::vector<LinkedExpression>& args,
                                               CompiledNode& out) {
    const auto* f = std::get_if<value::BinaryBuiltin>(&callee.function);
    if (f == nullptr) return false;
    using Op = ColumnComparison::Op;
    Op op;
    // Equality is recognized by the callee's name, the orderings by the function itself. Any other
    // binary function is left to the general call.
    if (callee.name == "eq") {
      op = Op::Eq;
    } else if (callee.name == "ne") {
      op = Op::Ne;
    } else if (*f == value::op_lt_body) {
      op = Op::Lt;
    } else if (*f == value::op_le_body) {
      op = Op::Le;
    } else if (*f == value::op_gt_body) {
      op = Op::Gt;
    } else if (*f == value::op_ge_body) {
      op = Op::Ge;
    } else {
      return false;
    }
    bool constant_first = false;
    const auto* column = args[0].get_if<LinkedVariable>();
    const auto* constant = args[1].get_if<Constant>();
    // When the first order does not fit, the operands are tried the other way round. Two columns
    // or two constants fail both ways and are refused below.
    if (column == nullptr || constant == nullptr) {
      column = args[1].get_if<LinkedVariable>();
      constant = args[0].get_if<Constant>();
      constant_first = true;
    }
    if (column == nullptr || constant == nullptr || !column->is_column()) return false;
    Value c = constant->to_value();
    if (c.is_absent()) return false;
    // The operator is not mirrored for a constant on the left: `5 < col(2)` keeps Lt with
    // constant_first set, and test() swaps the operands instead.
    out = boxed<ColumnCompareNode>(
        ColumnComparison{column->index(), std::move(c).into_owned_tree(), op, constant_first});
    return true;
  }

  // Built-in forms that need more than a function call: lazy operands, patterns or a lambda. Each
  // is accepted with its own number of arguments alone; any other pairing reaches the panic at the
  // end.
  [[gnu::noinline]] bool compile_intrinsic(const LinkedCallee& callee, int shape,
                                           Arguments<LinkedExpression>& in, CompiledNode& out) {
    const Intrinsic which = callee.intrinsic();
    std::vector<LinkedExpression> args = std::move(in).into_vector();
    switch (shape) {
      case 1:
        if (which == Intrinsic::Not || which == Intrinsic::IsDefined) {
          CompiledNode a = unset();
          if (!compile(std::move(args[0]), a)) return false;
          out = unary_intrinsic(which, std::move(a));
          return true;
        }
        break;
      case 2:
        switch (which) {
          case Intrinsic::And:
          case Intrinsic::Or:
          case Intrinsic::Coalesce: {
            CompiledNode a = unset(), b = unset();
            if (!compile(std::move(args[0]), a)) return false;
            if (!compile(std::move(args[1]), b)) return false;
            out = binary_intrinsic(which, std::move(a), std::move(b));
            return true;
          }
          case Intrinsic::Match: return compile_pattern(value::RegexIntrinsic::Match, args, out);
          case Intrinsic::IndexOfMatch:
            return compile_pattern(value::RegexIntrinsic::IndexOfMatch, args, out);
          case Intrinsic::LastIndexOfMatch:
            return compile_pattern(value::RegexIntrinsic::LastIndexOfMatch, args, out);
          case Intrinsic::Some:
          case Intrinsic::Every: return compile_iteration(which == Intrinsic::Some, args, out);
          default: break;
        }
        break;
      case 3:
        if (which == Intrinsic::ReplaceMatch) {
          return compile_pattern(value::RegexIntrinsic::ReplaceMatch, args, out);
        }
        break;
      default: break;
    }
    unrecognized_call(shape, callee);
  }

  // Expects Not or IsDefined, as checked by the caller; whatever is not Not becomes a definedness
  // test.
  [[gnu::noinline]] static CompiledNode unary_intrinsic(Intrinsic which, CompiledNode a) {
    if (which == Intrinsic::Not) return boxed<NotNode>(std::move(a));
    return boxed<IsDefinedNode>(std::move(a));
  }

  // Expects And, Or or Coalesce; the last is the fallback, so a further intrinsic would need a
  // branch of its own here.
  [[gnu::noinline]] static CompiledNode binary_intrinsic(Intrinsic which, CompiledNode a,
                                                         CompiledNode b) {
    if (which == Intrinsic::And) return boxed<AndNode>(std::move(a), std::move(b));
    if (which == Intrinsic::Or) return boxed<OrNode>(std::move(a), std::move(b));
    return boxed<CoalesceNode>(std::move(a), std::move(b));
  }

  // Compiles the text, then the pattern, then the replacement, and reports the first error in that
  // order. Just the pattern must be a string constant, since it is compiled here once and not per
  // row.
  [[gnu::noinline]] bool compile_pattern(value::RegexIntrinsic which,
                                         std::vector<LinkedExpression>& args, CompiledNode& out) {
    CompiledNode text = unset();
    if (!compile(std::move(args[0]), text)) return false;
    const Constant* pattern = args[1].get_if<Constant>();
    if (pattern == nullptr || !pattern->is_str()) return fail(CompileError::regex_not_constant());
    // Checked before the pattern goes to the regular expression compiler, so that its nesting is
    // bounded there. A pattern that is too deep is reported like one with bad syntax.
    if (regex_group_nesting(pattern->as_str()) > kMaxRegexNesting) {
      return fail(CompileError::regex_syntax());
    }
    std::optional<value::CompiledRegex> re = value::CompiledRegex::compile(pattern->as_str());
    if (!re) return fail(CompileError::regex_syntax());
    std::optional<CompiledNode> replacement;
    if (which == value::RegexIntrinsic::ReplaceMatch) {
      replacement.emplace(unset());
      // The third argument exists for ReplaceMatch alone; compile_intrinsic passes that intrinsic
      // on only with three arguments.
      if (!compile(std::move(args[2]), *replacement)) return false;
    }
    out = boxed<RegexNode>(value::RegexStep<CompiledNode>(which, std::move(*re), std::move(text),
                                                          std::move(replacement)));
    return true;
  }

  [[gnu::noinline]] bool compile_iteration(bool some, std::vector<LinkedExpression>& args,
                                           CompiledNode& out) {
    auto* lambda = args[1].get_if<LinkedExpression::Lambda>();
    // Without a lambda the result is undefined on every row. The collection is not compiled in
    // this case, so an error inside it is not reported.
    if (lambda == nullptr) {
      out = CompiledNode(undefined_node);
      return true;
    }
    CompiledNode body = unset();
    if (!compile(std::move(lambda->body), body)) return false;
    CompiledNode collection = unset();
    if (!compile(std::move(args[0]), collection)) return false;
    if (lambda->params.empty()) panic("block and lambda parameters are always in registers");
    // The first parameter alone receives the element; further parameters of the lambda get no
    // value from the iteration.
    const uint64_t reg = register_of(lambda->params[0]);
    if (some) {
      out = boxed<IterationNode<true>>(std::move(collection), std::move(body), reg);
    } else {
      out = boxed<IterationNode<false>>(std::move(collection), std::move(body), reg);
    }
    return true;
  }

  // Holds a value from the moment a compile function fails until take_error() collects it.
  std::optional<CompileError> error_;
};

}  // namespace

// Compares one entry of the row. A column past the end and an undefined entry both give undefined,
// so test() is handed present values only.
Value ColumnComparison::evaluate(std::span<const Value> row) const {
  if (column >= row.size() || row[column].is_absent()) return Value::absent();
  return Value::boolean(test(row[column]));
}

// The bare comparison for a present value. Equality is answered first, without working out an
// order.
bool ColumnComparison::test(const Value& v) const {
  switch (op) {
    case Op::Eq: return equals_constant(v);
    case Op::Ne: return !equals_constant(v);
    default: break;
  }
  // Two decimals (a number member against a number) are ordered by the decimal order, which is
  // what the general order does for them; every other pair takes the general order.
  std::strong_ordering c = std::strong_ordering::equal;
  if (v.kind() == value::Kind::Decimal && constant.kind() == value::Kind::Decimal) {
    c = constant_first ? constant.as_decimal().compare(v.as_decimal())
                       : v.as_decimal().compare(constant.as_decimal());
  } else {
    // The operands keep their written order: for `5 < col(2)` with 7 in the column, 5 is compared
    // with 7, the result is less, and Lt answers true.
    c = constant_first ? Value::compare(constant, v) : Value::compare(v, constant);
  }
  switch (op) {
    case Op::Lt: return c < 0;
    case Op::Le: return c <= 0;
    case Op::Gt: return c > 0;
    // Eq and Ne have already returned above, so the default stands for Ge.
    default: return c >= 0;
  }
}

bool ColumnComparison::equals_constant(const Value& v) const {
  // Decimals of one scale and sign are equal exactly when their coefficients are; any other
  // pair takes the general comparison, which brings decimals to one scale first.
  if (v.kind() == value::Kind::Decimal && constant.kind() == value::Kind::Decimal) {
    const value::Decimal a = v.as_decimal();
    const value::Decimal b = constant.as_decimal();
    // 1.5 as 15 at scale 1 and 1.50 as 150 at scale 2 differ in scale, so they are not judged by
    // coefficient but go to compare(). Differing signs go there too and are not taken as unequal
    // at once.
    if (a.scale() == b.scale() && a.negative() == b.negative()) {
      return a.hi() == b.hi() && a.lo() == b.lo();
    }
    return a.compare(b) == 0;
  }
  return Value::eq(v, constant);
}

// Runs a fresh compiler over the tree. `out` starts as an undefined node and is returned only if
// the whole tree compiled; otherwise the recorded error is returned.
std::expected<CompiledNode, CompileError> compile_expression(LinkedExpression expression) {
  Compiler compiler;
  CompiledNode out = unset();
  if (!compiler.compile(std::move(expression), out)) return std::unexpected(compiler.take_error());
  return out;
}

// The greatest depth of open parentheses in a pattern, found in one pass without recursion.
// "(a(b)c)(d)" goes through the depths 1, 2, 1, 0, 1, 0 and gives 2. It does not check the syntax:
// an unclosed group simply counts as open.
uint32_t regex_group_nesting(std::string_view pattern) {
  uint32_t depth = 0;
  uint32_t deepest = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      // Skips the escaped byte too, so an escaped parenthesis is not counted. A backslash at the
      // very end moves past the end, which just ends the loop.
      i += 2;
      continue;
    }
    if (c == '[') {
      // A class: a leading ']' (after an optional '^') is a member, escapes skip a byte.
      ++i;
      if (i < pattern.size() && pattern[i] == '^') ++i;
      // In "[]()]" the first ']' belongs to the class, which then runs to the last one, so the
      // parentheses inside are not counted and the result is 0.
      if (i < pattern.size() && pattern[i] == ']') ++i;
      while (i < pattern.size() && pattern[i] != ']') i += pattern[i] == '\\' ? 2 : 1;
      // Steps over the closing ']'. In an unclosed class the position is already at or past the
      // end, and the outer loop stops.
      ++i;
      continue;
    }
    if (c == '(') {
      // Every parenthesis that gets here counts, whatever kind of group it opens.
      if (++depth > deepest) deepest = depth;
    } else if (c == ')' && depth > 0) {
      // A closing parenthesis without an open one is ignored; the unsigned depth would otherwise
      // wrap around to a huge value.
      --depth;
    }
    ++i;
  }
  return deepest;
}

}  // namespace oskel::expr
