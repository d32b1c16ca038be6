/*
 * Derives from the condition of a read or a delete a piece of text that the raw JSON of a matching
 * record must contain, and attaches it to the producer as a byte filter. The pass hands the
 * condition to a recursive walk over its ands and ors; each comparison at the leaves offers the
 * longest plain run of its string constant, and a score picks between the two sides of an and. The
 * chosen pattern is compiled into a pattern set and added to the directives. The condition itself
 * is never changed, so finding no fragment costs speed but not correctness.
 */
#include "oskel/queries/optimizer/fragment_passes.h"

#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "oskel/queries/capabilities/object_metadata.h"
#include "oskel/queries/plan/plan_utils.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/functions/pattern_set.h"

namespace oskel::queries {

namespace {

using expr::CallTarget;
using expr::Constant;
using expr::Operator;
using expr::Variable;

constexpr std::string_view kCaseInsensitive = "(?i)";
constexpr size_t kMaxRun = 36;

// The text functions whose match the raw text must hold in some letter case.
constexpr std::array<std::string_view, 6> kTextMatchFunctions = {
    "contains", "startswith", "endswith", "contains_ci", "startswith_ci", "endswith_ci"};

// Folds ASCII letters only, whatever the locale; all other bytes pass through and the length stays
// the same.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The last member of an accessor chain on `this()`; none for anything else (`this()` itself,
// indexes, calls).
std::optional<std::string> this_member(const Expression& e) {
  const auto* accessor = e.get_if<Expression::Accessor>();
  if (accessor == nullptr) return std::nullopt;
  // Walks down to the innermost target but returns the outermost name: `this().user.id` gives
  // "id". Anything other than accessors on the way, such as an index, stops the walk on a node
  // that is not `this()`, and the result is none.
  const Expression* at = &accessor->target;
  while (const auto* inner = at->get_if<Expression::Accessor>()) at = &inner->target;
  const auto* v = at->get_if<Variable>();
  if (v == nullptr || v->form() != Variable::Form::This) return std::nullopt;
  return accessor->name;
}

// Needs a call with exactly two arguments, which the caller has checked. The subject must be on
// the left and the string on the right; the turned form yields no fragment. For the message
// expression the fragment has no member.
std::optional<Fragment> comparison_fragment(const Expression::Call& call) {
  const Expression& subject = call.args[0];
  std::optional<std::string> member = this_member(subject);
  // The message expression, built once, is compared structurally.
  static const Expression kMessage = message_expression();
  if (!member && !(subject == kMessage)) return std::nullopt;
  const auto* constant = call.args[1].get_if<Constant>();
  if (constant == nullptr || !constant->is_str()) return std::nullopt;

  bool case_insensitive = false;
  if (call.target.is_symbolic(Operator::Equal)) {
    case_insensitive = false;
  } else if (call.target.form() == CallTarget::Form::ByName) {
    bool known = false;
    for (std::string_view name : kTextMatchFunctions) known = known || call.target.name() == name;
    if (!known) return std::nullopt;
    // Even the case-sensitive matches use a case-insensitive fragment.
    case_insensitive = true;
  } else {
    return std::nullopt;
  }
  std::optional<std::string> run = longest_plain_run(constant->as_str());
  if (!run) return std::nullopt;
  // Quoting comes before the flag is put in front, as it would otherwise turn the flag into
  // literal text. A `contains` with "error" gives "(?i)error", an equality gives "error".
  std::string pattern = expr::quote_pattern_text(*run);
  if (case_insensitive) pattern.insert(0, kCaseInsensitive);
  return Fragment{std::move(pattern), std::move(member)};
}

// True when one pattern can stand for both sides of an or: they are equal, or one is the
// case-insensitive form of the other, as with "abc" and "(?i)ABC".
bool compatible(const Fragment& a, const Fragment& b) {
  if (a.pattern == b.pattern) return true;
  const std::string la = lower(a.pattern);
  const std::string lb = lower(b.pattern);
  const std::string prefix(kCaseInsensitive);
  return la == prefix + lb || lb == prefix + la;
}

bool has_byte_filter(const std::vector<PlanDirective>& args) {
  for (const PlanDirective& d : args) {
    if (std::holds_alternative<FragmentsPlanDirective>(d)) return true;
  }
  return false;
}

// A source whose name does not resolve counts as not reading raw JSON, so it gets no filter.
bool source_reads_raw_json(runtime::Namespace& ns, std::string_view source) {
  Result<runtime::ObjectId> id = ns.resolve_name(source);
  return id && query_raw_json_aware_flag(ns, *id);
}

// Adds the condition's byte filter to a producer's arguments; false when nothing was added.
bool attach_byte_filter(runtime::Namespace& ns, std::string_view source,
                        const std::optional<Expression>& condition,
                        std::vector<PlanDirective>& args) {
  // At most one byte filter per producer: running the pass again on the same level adds nothing.
  if (!condition || !source_reads_raw_json(ns, source) || has_byte_filter(args)) return false;
  std::optional<FragmentsPlanDirective> filter = predicate_index_fragment(*condition);
  if (!filter) return false;
  args.emplace_back(std::move(*filter));
  return true;
}

class CreateFragments final : public OptimizerPass {
 public:
  std::string_view name() const override { return "create fragments"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace& ns) const override {
    if (auto* read = std::get_if<ReadInput>(&level.input)) {
      attach_byte_filter(ns, read->source, read->condition, read->directives);
    } else if (auto* del = std::get_if<DeleteInput>(&level.input)) {
      attach_byte_filter(ns, del->source, del->condition, del->directives);
    }
    return level;
  }
};

}  // namespace

const OptimizerPass& create_fragments_pass() {
  static const CreateFragments pass;
  return pass;
}

double fragment_score(const Fragment& fragment) {
  const std::string_view p = fragment.pattern;
  // The size includes the flag and any quoting. "(?i)error" has 9 characters and scores 2 * 3 + 2
  // = 8, or 12 on a member such as `userId`; a case-sensitive pattern of 9 characters scores 14.
  double score = 2.0 * std::sqrt(static_cast<double>(p.size())) + 2.0;
  if (!(p.size() > 3 && p.starts_with(kCaseInsensitive))) score += 6.0;
  if (fragment.member && lower(*fragment.member).ends_with("id")) score += 4.0;
  return score;
}

std::optional<std::string> longest_plain_run(std::string_view text) {
  std::optional<std::string> best;
  std::string run;
  // A run closes at a character that is not plain, after 36 characters, and at the end; of equally
  // long runs the later one wins.
  auto close = [&] {
    // Runs of fewer than two characters are discarded, so a constant like "a" yields no fragment.
    if (run.size() >= 2 && (!best || run.size() >= best->size())) best = run;
    run.clear();
  };
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Only characters that JSON text normally holds unchanged count as plain. Quotes, backslashes
    // and control characters are escaped in a JSON string, and characters beyond ASCII may be, so
    // a run across them might not be found in the raw bytes.
    const bool plain = b >= 0x20 && b <= 0x7E && b != '"' && b != '\\';
    if (!plain) {
      close();
    } else if (run.size() == kMaxRun) {
      // With 40 plain characters the first 36 form a run, the 37th is lost and the last 3 form
      // another, so the 36 win. Losing one is harmless: each run is still an unbroken piece of the
      // text.
      close();  // this character is dropped; the next run starts after it
    } else {
      run.push_back(ch);
    }
  }
  close();
  return best;
}

std::optional<Fragment> predicate_fragments(const Expression& condition) {
  const auto* call = condition.get_if<Expression::Call>();
  if (call == nullptr || call->args.size() != 2) return std::nullopt;
  // Both sides of an and must hold, so the fragment of either one is enough; on equal scores the
  // left one stays.
  if (call->target.is_symbolic(Operator::And)) {
    std::optional<Fragment> left = predicate_fragments(call->args[0]);
    std::optional<Fragment> right = predicate_fragments(call->args[1]);
    if (!left) return right;
    if (!right) return left;
    return fragment_score(*right) > fragment_score(*left) ? std::move(right) : std::move(left);
  }
  // Either side of an or may match alone, so both need a fragment and one pattern has to cover
  // both.
  if (call->target.is_symbolic(Operator::Or)) {
    std::optional<Fragment> left = predicate_fragments(call->args[0]);
    std::optional<Fragment> right = predicate_fragments(call->args[1]);
    if (!left || !right || !compatible(*left, *right)) return std::nullopt;
    // Compatible patterns of different length differ by the "(?i)" prefix, so the longer one is
    // the case-insensitive one. Keeping the shorter would drop records that only the other side
    // matches.
    return right->pattern.size() > left->pattern.size() ? std::move(right) : std::move(left);
  }
  return comparison_fragment(*call);
}

std::optional<FragmentsPlanDirective> predicate_index_fragment(const Expression& condition) {
  std::optional<Fragment> fragment = predicate_fragments(condition);
  if (!fragment) return std::nullopt;
  std::vector<std::variant<std::string, std::string_view>> patterns;
  patterns.emplace_back(std::move(fragment->pattern));
  patterns.emplace_back(kEscapePattern);
  auto built = value::compile_pattern_set(std::move(patterns));
  // A pattern the engine refuses means no filter: the condition still tests every record.
  if (!built || !*built) return std::nullopt;
  return FragmentsPlanDirective{std::make_shared<const value::PatternSet>(std::move(**built))};
}

}  // namespace oskel::queries
