/*
 * Works out which fields of a record a read or delete plan uses and rewrites the plan to refer to
 * them as numbered columns. The condition is handled first and then, for a read, the projection;
 * both append to one path list, whose order fixes the column numbers. For each, accessor chains on
 * this() are collected, merged into the list and replaced by column variables. A bare this() means
 * the whole record is needed, and the expression is then left as written.
 */
#include "oskel/queries/records/source_columns.h"

#include <algorithm>
#include <map>
#include <memory>

#include "oskel/runtime/capabilities/flags.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::queries {

namespace {

using expr::Variable;

// The segments of an accessor chain on `this()`, outermost last; none when the chain does not
// end in `this()`.
std::optional<AccessorPath> accessor_path(const Expression& e) {
  AccessorPath reversed;
  const Expression* at = &e;
  while (const auto* a = at->get_if<Expression::Accessor>()) {
    reversed.push_back(a->name);
    at = &a->target;
  }
  // A bare this() gives no path rather than an empty one; Collector relies on that to recognise a
  // use of the whole record.
  if (reversed.empty()) return std::nullopt;
  const auto* v = at->get_if<Variable>();
  if (v == nullptr || v->form() != Variable::Form::This) return std::nullopt;
  // For this().a.b the loop meets b and then a, so reading backwards gives {a, b}.
  return AccessorPath(reversed.rbegin(), reversed.rend());
}

Expression path_expression(const AccessorPath& path) {
  if (path.empty()) panic("path must be non-empty");
  Expression e = Expression::variable(Variable::this_());
  for (const std::string& s : path) e = Expression::accessor(std::move(e), s);
  return e;
}

struct Collector {
  std::set<AccessorPath>* paths;
  bool* whole;
  std::pair<Expression, bool> pre_visit(Expression node) {
    if (*whole) return {std::move(node), false};
    if (auto path = accessor_path(node)) {
      paths->insert(std::move(*path));
      // The walk must not go below a matched chain: it would reach the this() at its root and
      // wrongly ask for the whole record.
      return {std::move(node), false};
    }
    if (const auto* v = node.get_if<Variable>(); v && v->form() == Variable::Form::This)
      *whole = true;
    return {std::move(node), true};
  }
};

struct Replacer {
  const std::map<AccessorPath, std::uint64_t>* columns;
  std::pair<Expression, bool> pre_visit(Expression node) {
    if (auto path = accessor_path(node)) {
      auto it = columns->find(*path);
      if (it != columns->end()) return {Expression::variable(Variable::column(it->second)), false};
    }
    // A chain that is not a column itself is entered, so a shorter prefix can still match. If only
    // {a} is a column, this().a.b becomes accessor b on that column.
    return {std::move(node), true};
  }
};

std::map<AccessorPath, std::uint64_t> column_map(const AccessorPathList& list) {
  std::map<AccessorPath, std::uint64_t> m;
  // A path's column number is the base plus its position: with base 4, the third path is column 6.
  for (std::size_t i = 0; i < list.paths.size(); ++i) m.emplace(list.paths[i], list.base + i);
  return m;
}

// The trie of one merge.
struct TrieNode {
  bool needed = false;
  std::map<std::string, std::unique_ptr<TrieNode>> children;
};

void collect_needed(const TrieNode& node, AccessorPath& at, std::set<AccessorPath>& out) {
  if (node.needed) {
    out.insert(at);
    return;
  }
  for (const auto& [name, child] : node.children) {
    at.push_back(name);
    collect_needed(*child, at, out);
    at.pop_back();
  }
}

bool source_is_raw_json_aware(runtime::Namespace& ns, std::string_view source) {
  Result<runtime::ObjectId> id = ns.resolve_name(source);
  // A name that does not resolve counts as not aware, which leaves the plan unchanged.
  return id && ns.probe_by_id<runtime::RawJsonAwareReaderMetadata>(*id);
}

// The status as the plan keeps it: the whole record as no list, none as an empty list, columns
// as the display texts of the paths added for the expression.
SourceColumns status_columns(const SourceStatus& status, const AccessorPathList& list) {
  switch (status.kind) {
    case SourceStatus::Kind::WholeRecord: return std::nullopt;
    case SourceStatus::Kind::None: return std::vector<std::string>{};
    case SourceStatus::Kind::Columns: break;
  }
  std::vector<std::string> texts;
  for (const AccessorPath& p : list.slice(status.start, status.end))
    texts.push_back(accessor_path_text(p));
  return texts;
}

}  // namespace

std::span<const AccessorPath> AccessorPathList::slice(std::uint64_t start,
                                                      std::uint64_t end) const {
  // The numbers are unsigned, so the order checks come first: end - base is compared only once end
  // >= start >= base is known, and cannot wrap there.
  if (start < base || end < start || end - base > paths.size()) {
    panic("range end index " + std::to_string(end - base) + " out of range for slice of length " +
          std::to_string(paths.size()));
  }
  return std::span<const AccessorPath>(paths).subspan(start - base, end - start);
}

std::string accessor_path_text(const AccessorPath& path) {
  return expr::to_source(path_expression(path)).value_or("");
}

void collect_accessor_paths(const Expression& e, std::set<AccessorPath>& paths, bool& whole) {
  Collector c{&paths, &whole};
  Expression copy = e;
  expr::rewrite_in_place(copy, c);
}

std::pair<std::uint64_t, std::uint64_t> merge_accessor_paths(const std::set<AccessorPath>& fresh,
                                                             AccessorPathList& list) {
  TrieNode root;
  auto add = [&](const AccessorPath& path) {
    if (path.empty()) panic("path must be non-empty");
    TrieNode* node = &root;
    for (const std::string& s : path) {
      if (node->needed) return;  // a shorter needed path covers it
      auto& child = node->children[s];
      if (!child) child = std::make_unique<TrieNode>();
      node = child.get();
    }
    node->needed = true;
    // A needed path covers everything below it. Adding {a, b} and then {a} leaves just {a}; in the
    // other order the early return above gives the same result.
    node->children.clear();
  };
  for (const AccessorPath& p : list.paths) add(p);
  for (const AccessorPath& p : fresh) add(p);
  std::set<AccessorPath> needed;
  AccessorPath at;
  collect_needed(root, at, needed);
  // Paths already listed keep their places, since rewritten expressions may hold their numbers;
  // only new ones are appended. With base 0, list {a.b} and fresh {a}, the list becomes a.b, a and
  // the returned range is 1 to 2.
  for (const AccessorPath& p : list.paths) needed.erase(p);
  std::vector<std::pair<std::string, AccessorPath>> added;
  for (const AccessorPath& p : needed) added.emplace_back(accessor_path_text(p), p);
  // New columns are numbered in the order of their display text, which need not be the set's
  // segment-by-segment order.
  std::sort(added.begin(), added.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::uint64_t start = list.paths.size() + list.base;
  for (auto& [text, p] : added) list.paths.push_back(std::move(p));
  return {start, list.paths.size() + list.base};
}

std::pair<SourceStatus, std::optional<Expression>> compile_source_expression(
    std::optional<Expression> condition, AccessorPathList& list) {
  if (!condition) return {SourceStatus{SourceStatus::Kind::None}, std::nullopt};
  std::set<AccessorPath> paths;
  bool whole = false;
  collect_accessor_paths(*condition, paths, whole);
  // Returning before the merge keeps paths found beside a bare this() from taking up columns in
  // the list.
  if (whole) return {SourceStatus{SourceStatus::Kind::WholeRecord}, std::move(condition)};
  if (paths.empty()) return {SourceStatus{SourceStatus::Kind::None}, std::move(condition)};
  auto [start, end] = merge_accessor_paths(paths, list);
  // The map is built after the merge and over the whole list, so the expression can also use
  // columns that an earlier one added.
  const auto columns = column_map(list);
  Replacer r{&columns};
  Expression rewritten = expr::rewrite(std::move(*condition), r);
  return {SourceStatus{SourceStatus::Kind::Columns, start, end}, std::move(rewritten)};
}

std::pair<SourceStatus, std::vector<Expression>> compile_source_projection(
    std::vector<Expression> projection, AccessorPathList& list) {
  std::set<AccessorPath> all;
  for (const Expression& e : projection) {
    std::set<AccessorPath> paths;
    bool whole = false;
    collect_accessor_paths(e, paths, whole);
    // One expression that needs the whole record decides for the entire projection: none is
    // rewritten and the list gains nothing.
    if (whole) return {SourceStatus{SourceStatus::Kind::WholeRecord}, std::move(projection)};
    all.insert(paths.begin(), paths.end());
  }
  if (all.empty()) return {SourceStatus{SourceStatus::Kind::None}, std::move(projection)};
  auto [start, end] = merge_accessor_paths(all, list);
  const auto columns = column_map(list);
  Replacer r{&columns};
  for (Expression& e : projection) e = expr::rewrite(std::move(e), r);
  return {SourceStatus{SourceStatus::Kind::Columns, start, end}, std::move(projection)};
}

QueryPlan compute_record_source_columns(QueryPlan level, runtime::Namespace& ns) {
  auto* read = std::get_if<ReadInput>(&level.input);
  auto* del = std::get_if<DeleteInput>(&level.input);
  // Accessors that are already set mark a plan as done, so running the pass again changes nothing.
  if (read != nullptr && !read->sparse_accessors && source_is_raw_json_aware(ns, read->source)) {
    AccessorPathList list;
    auto [condition_status, condition] =
        compile_source_expression(std::move(read->condition), list);
    read->condition = std::move(condition);
    // When the condition needs the whole record, the projection is taken to need it too and is not
    // examined or rewritten.
    SourceStatus projection_status{SourceStatus::Kind::WholeRecord};
    if (condition_status.kind != SourceStatus::Kind::WholeRecord) {
      auto [status, projection] = compile_source_projection(std::move(read->projection), list);
      projection_status = status;
      read->projection = std::move(projection);
    }
    read->condition_source = status_columns(condition_status, list);
    read->projection_source = status_columns(projection_status, list);
    // The list gives up its paths last, because status_columns still slices them to produce the
    // display texts.
    read->sparse_accessors = std::move(list.paths);
  } else if (del != nullptr && !del->sparse_accessors &&
             source_is_raw_json_aware(ns, del->source)) {
    AccessorPathList list;
    auto [status, condition] = compile_source_expression(std::move(del->condition), list);
    del->condition = std::move(condition);
    del->condition_source = status_columns(status, list);
    del->sparse_accessors = std::move(list.paths);
  }
  return level;
}

}  // namespace oskel::queries

namespace oskel::queries {
namespace {
class RecordSourceColumnsPass final : public OptimizerPass {
 public:
  std::string_view name() const override { return "compute record source columns"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace& ns) const override {
    return compute_record_source_columns(std::move(level), ns);
  }
};
}  // namespace

const OptimizerPass& record_source_columns_pass() {
  // The pass has no state of its own, so one static instance serves all callers and the returned
  // reference stays valid.
  static const RecordSourceColumnsPass pass;
  return pass;
}
}  // namespace oskel::queries
