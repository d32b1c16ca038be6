/*
 * Renders a query plan as text, from the last block back to the input, so reading starts at the
 * result and moves towards the source. When the input is a layer, the nested plan's send section,
 * blocks and input follow below the receive heading, four spaces further in. The helpers append to
 * a string passed by the caller; a section that needs indenting is first built in a string of its
 * own and then copied over line by line. The text of a single block can also be had alone, which
 * suits messages about that block.
 */
#include "oskel/queries/plan/explain.h"

#include <string_view>

#include "oskel/std/u128.h"
#include "oskel/value/expr/text_form.h"
#include "plan/plan_text.h"

namespace oskel::queries {

namespace {

using std::string;
using std::string_view;

void heading(string& out, string_view name) {
  out += '(';
  out += name;
  out += ")\n";
}

// Starts a field line: "label: "; the caller writes the value and ends the line.
void label(string& out, string_view text) {
  out += text;
  out += ": ";
}

// Writes a complete line. Values that are built piece by piece use label instead and must add
// their own newline, or the next field runs on in the same line.
void field(string& out, string_view text, string_view value) {
  label(out, text);
  out += value;
  out += '\n';
}

void count_field(string& out, string_view text, uint64_t n) { field(out, text, std::to_string(n)); }

using plan_text::direction_text;
using plan_text::expression;
using plan_text::expression_list;
using plan_text::list;
using plan_text::sort_key_list;

// List items are set apart for reading.
constexpr string_view kItemSeparator = ", ";

string_view operation_text(const ReductionOperation& op) {
  switch (op.kind()) {
    case ReductionOperation::Kind::Count: return "count";
    case ReductionOperation::Kind::CountDistinct: return "count_distinct";
    case ReductionOperation::Kind::KivCountDistinct: return "kiv_count_distinct";
    case ReductionOperation::Kind::Sum: return "sum";
    case ReductionOperation::Kind::Min: return "min";
    case ReductionOperation::Kind::Max: return "max";
    case ReductionOperation::Kind::Mean: return "mean";
    case ReductionOperation::Kind::Percentile: return "percentile";
    case ReductionOperation::Kind::Last: return "last";
    // operation() is consulted only for this kind, so first, all and any appear under their own
    // names.
    case ReductionOperation::Kind::ShortCircuiting:
      switch (op.operation()) {
        case ShortCircuitingOperation::First: return "first";
        case ShortCircuitingOperation::All: return "all";
        case ShortCircuitingOperation::Any: return "any";
      }
  }
  // Reached when neither switch returns; the operation then shows as an empty name before its
  // parentheses.
  return "";
}

void reduction_list(string& out, const std::vector<Reduction>& reductions) {
  list(out, kItemSeparator, reductions, [&](const Reduction& r) {
    out += operation_text(r.operation);
    out += '(';
    // The flag puts the separator between arguments only. A count without arguments comes out as
    // "count()".
    bool first = true;
    for (const Expression& a : r.arguments) {
      if (!first) out += ", ";
      first = false;
      expression(out, a);
    }
    out += ')';
  });
}

// Writes `section` with four spaces in front of every line that has visible content; empty and
// blank lines stay as they are.
void write_indented(string& out, string_view section) {
  while (!section.empty()) {
    size_t end = section.find('\n');
    // The slice keeps its newline, and a last line without one runs to the end. So at least one
    // character is removed on each pass and the loop ends. For example, "a\n\nb" becomes "
    // a\n\n    b".
    string_view line = section.substr(0, end == string_view::npos ? section.size() : end + 1);
    section.remove_prefix(line.size());
    if (line.find_first_not_of(" \t\r\n") != string_view::npos) out += "    ";
    out += line;
  }
}

void fill_fields(string& out, const TimestampRange& range, uint64_t origin, uint64_t interval,
                 const FillValues& values) {
  label(out, "range");
  out += std::to_string(range.start);
  out += "..";
  // An open range stops after the dots: a start of 10 without an end reads "range: 10..".
  if (range.end) out += std::to_string(*range.end);
  out += '\n';
  count_field(out, "origin", origin);
  count_field(out, "interval", interval);
  label(out, "fill values");
  list(out, kItemSeparator, values, [&](const std::optional<expr::Constant>& v) {
    // An absent value writes nothing but still takes its turn in the list, so the position of
    // later values is not lost.
    if (v) v->write_text(out);
  });
  out += '\n';
}

// Declared ahead because group_lines and block_section call each other: the group of a grouping
// may be a grouping itself.
void block_section(string& out, const Block& block);

// A reducer, the simple case, is folded into the grouping's own fields as a name and its
// operations. Another kind of block gets its full section under "group:", indented.
void group_lines(string& out, const Block& group) {
  if (const auto* r = std::get_if<ReducerBlock>(&group.node)) {
    field(out, "group", "reduce");
    label(out, "operations");
    reduction_list(out, r->reductions);
    out += '\n';
  } else if (const auto* s = std::get_if<ShortCircuitingReducerBlock>(&group.node)) {
    field(out, "group", "short-circuiting reduce");
    label(out, "operations");
    reduction_list(out, s->reductions);
    out += '\n';
  } else {
    out += "group:\n";
    string nested;
    // The recursion renders the inner group unindented, and the indent is added on the way back
    // out. A group two levels down therefore ends up eight spaces in.
    block_section(nested, group);
    write_indented(out, nested);
  }
}

void block_section(string& out, const Block& block) {
  // The chain of branches has no final else: a block type without a branch compiles and prints
  // nothing, so a new type needs one here. The recorded widths, propagated_cols and incoming_cols,
  // are not printed, which is why the width panics in verify_plan add the numbers themselves.
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, FilterBlock>) {
          heading(out, "filter");
          label(out, "condition");
          expression(out, b.condition);
          out += '\n';
        } else if constexpr (std::is_same_v<T, TransformBlock>) {
          heading(out, "transform");
          label(out, "columns");
          expression_list(out, kItemSeparator, b.columns);
          out += '\n';
        } else if constexpr (std::is_same_v<T, SortBlock>) {
          heading(out, "sort");
          label(out, "key");
          sort_key_list(out, kItemSeparator, b.key);
          out += '\n';
          // The line appears only when the sort carries a limit; a separate limit block has its
          // own section.
          if (b.limit) count_field(out, "limit", *b.limit);
        } else if constexpr (std::is_same_v<T, ReducerBlock>) {
          heading(out, "reduce");
          label(out, "operations");
          reduction_list(out, b.reductions);
          out += '\n';
        } else if constexpr (std::is_same_v<T, DistinctBlock>) {
          heading(out, "distinct");
          label(out, "on");
          expression_list(out, kItemSeparator, b.on);
          out += '\n';
        } else if constexpr (std::is_same_v<T, GroupingBlock>) {
          heading(out, "grouping");
          label(out, "key");
          expression_list(out, kItemSeparator, b.key);
          out += '\n';
          // The group comes after the key lines, in the same order as the output columns, where
          // the keys precede the group's results.
          group_lines(out, *b.group);
        } else if constexpr (std::is_same_v<T, WindowedGroupingBlock>) {
          heading(out, "windowed grouping");
          label(out, "windowed key");
          expression(out, b.windowed_key);
          out += '\n';
          label(out, "other keys");
          expression_list(out, kItemSeparator, b.other_key);
          out += '\n';
          group_lines(out, *b.group);
        } else if constexpr (std::is_same_v<T, WindowedSortBlock>) {
          heading(out, "windowed sort");
          label(out, "windowed key");
          expression(out, b.windowed_key);
          out += '\n';
          label(out, "other key");
          sort_key_list(out, kItemSeparator, b.other_key);
          out += '\n';
          if (b.limit) count_field(out, "limit", *b.limit);
        } else if constexpr (std::is_same_v<T, ShortCircuitingReducerBlock>) {
          heading(out, "short-circuiting reduce");
          label(out, "operations");
          reduction_list(out, b.reductions);
          out += '\n';
        } else if constexpr (std::is_same_v<T, LimitBlock>) {
          heading(out, "limit");
          count_field(out, "limit", b.limit);
        } else if constexpr (std::is_same_v<T, UnnestBlock>) {
          heading(out, "unnest");
          label(out, "elements");
          expression(out, b.elements);
          out += '\n';
        } else if constexpr (std::is_same_v<T, GroupedLimitBlock>) {
          heading(out, "grouped limit");
          label(out, "key");
          expression_list(out, kItemSeparator, b.key);
          out += '\n';
          label(out, "value");
          expression_list(out, kItemSeparator, b.value);
          out += '\n';
          count_field(out, "limit", b.limit);
          field(out, "direction", direction_text(b.direction));
        } else if constexpr (std::is_same_v<T, ReverseBlock>) {
          heading(out, "reverse");
        } else if constexpr (std::is_same_v<T, FillBlock>) {
          heading(out, "fill");
          fill_fields(out, b.range, b.origin, b.interval, b.fill_values);
        } else if constexpr (std::is_same_v<T, WindowedFillBlock>) {
          heading(out, "windowed fill");
          fill_fields(out, b.range, b.origin, b.interval, b.fill_values);
          // The direction is the one field that a windowed fill shows beyond those of a plain
          // fill.
          field(out, "sort direction", direction_text(b.sort_direction));
        } else if constexpr (std::is_same_v<T, MemoizeBlock>) {
          heading(out, "memoize");
          field(out, "computation key", b.computation_key);
        }
      },
      block.node);
}

// Uses interval notation: a start of 5 that is included and an end of 9 that is not give "[5..9)".
// An unbounded side has neither id nor bracket, so a read without bounds shows just "..".
void id_bounds(string& out, const IdBounds& b) {
  label(out, "bounds");
  if (b.start.kind != IdBound::Kind::Unbounded) {
    out += b.start.kind == IdBound::Kind::Included ? '[' : '(';
    append_u128(out, b.start.id);
  }
  out += "..";
  if (b.end.kind != IdBound::Kind::Unbounded) {
    append_u128(out, b.end.id);
    out += b.end.kind == IdBound::Kind::Included ? ']' : ')';
  }
  out += '\n';
}

// The plan keeps the source columns as the member names read, or nothing when the reader must
// supply the whole record.
void source_columns(string& out, string_view text, const SourceColumns& columns) {
  label(out, text);
  // No list and an empty list are opposites and must stay apart: the first asks for the whole
  // record, the second for no member at all. Testing emptiness alone would mix them up.
  if (!columns) {
    out += "full value";
  } else if (columns->empty()) {
    out += "none";
  } else {
    list(out, kItemSeparator, *columns, [&](const std::string& path) { out += path; });
  }
  out += '\n';
}

void directive_lines(string& out, const std::vector<PlanDirective>& directives) {
  for (const PlanDirective& d : directives) {
    if (const auto* index = std::get_if<IndexPlanDirective>(&d)) {
      field(out, "index", index->predicate.to_text());
    } else if (const auto* fragments = std::get_if<FragmentsPlanDirective>(&d)) {
      label(out, "fragments");
      // Stands in when the directive has no matcher, so the "fragments" line is still written,
      // with nothing after the label.
      static const std::vector<std::string> kNone;
      list(out, kItemSeparator, fragments->matcher ? fragments->matcher->patterns() : kNone,
           [&](const std::string& pattern) {
             out += '/';
             out += pattern;
             out += '/';
           });
      out += '\n';
    } else {
      // Whatever is neither index nor fragments is taken to be a bookmark. std::get throws on
      // another alternative, so a new directive kind needs its own branch above.
      count_field(out, "bookmark", std::get<BookmarkPlanDirective>(d).every);
    }
  }
}

void send_section(string& out, const QueryPlan& plan) {
  heading(out, "send");
  // Without a placement there is no partitioning or capacity to show, and the heading stands
  // alone.
  if (!plan.placement) return;
  // NoPartitioning matches none of the branches and so leaves out the partition line; the capacity
  // below is still printed if set.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, UnconstrainedPartitioning>) {
          field(out, "partition", "unconstrained");
        } else if constexpr (std::is_same_v<T, IncrementalPartitioning>) {
          label(out, "partition");
          out += "incremental ";
          out += scan_direction_text(p.direction);
          out += '\n';
        } else if constexpr (std::is_same_v<T, WindowedPartitioning>) {
          // A start of 0 and a width of 60 read "windowed from 0 by 60", followed by the direction
          // in which the windows are scanned.
          label(out, "partition");
          out += "windowed from ";
          append_u128(out, p.start);
          out += " by ";
          append_u128(out, p.width);
          out += ' ';
          out += scan_direction_text(p.direction);
          out += '\n';
        }
      },
      plan.placement->partitioning);
  if (plan.placement->channel_capacity)
    count_field(out, "capacity", *plan.placement->channel_capacity);
}

// Rows flow through the blocks from front to back, so the reverse walk puts the block nearest the
// result on top. The outermost plan is written flush left, nested ones indented.
void blocks_last_first(string& out, const QueryPlan& plan, bool indented) {
  for (auto it = plan.blocks.rbegin(); it != plan.blocks.rend(); ++it) {
    if (!indented) {
      block_section(out, *it);
      continue;
    }
    string section;
    block_section(section, *it);
    write_indented(out, section);
  }
}

void input_section(string& out, const PlanInput& input) {
  std::visit(
      [&](const auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, NoSourceInput>) {
          out += "(scalar)\n";
        } else if constexpr (std::is_same_v<T, ReadInput>) {
          heading(out, "records");
          field(out, "source id", in.source);
          id_bounds(out, in.bounds);
          // An unset direction leaves the line out instead of showing a default.
          if (in.scan_direction)
            field(out, "scan direction", scan_direction_text(*in.scan_direction));
          if (in.condition) {
            label(out, "condition");
            expression(out, *in.condition);
            out += '\n';
            // Tied to the condition: a read without one has no condition columns worth showing.
            source_columns(out, "condition source", in.condition_source);
          }
          label(out, "projection");
          expression_list(out, kItemSeparator, in.projection);
          out += '\n';
          source_columns(out, "projection source", in.projection_source);
          directive_lines(out, in.directives);
        } else if constexpr (std::is_same_v<T, DeleteInput>) {
          heading(out, "delete records");
          field(out, "source id", in.source);
          id_bounds(out, in.bounds);
          if (in.condition) {
            label(out, "condition");
            expression(out, *in.condition);
            out += '\n';
          }
          // Unlike for a read, this line is written even when the delete has no condition.
          source_columns(out, "condition source columns", in.condition_source);
          directive_lines(out, in.directives);
        } else if constexpr (std::is_same_v<T, ExecInput>) {
          heading(out, "execute procedure");
          field(out, "procedure id", in.procedure);
          label(out, "arguments");
          expression_list(out, kItemSeparator, in.arguments);
          out += '\n';
        } else if constexpr (std::is_same_v<T, LayerInput>) {
          // Each nested plan's input section is indented once more than its parent's; the
          // nesting depth is that of the optimizer's layers, not of the query text.
          heading(out, "receive");
          // A layer must hold its plan at this point, since the pointer is dereferenced directly.
          const QueryPlan& nested = *in.plan;
          // The merge line describes how the receiving side joins partitions, so it is shown only
          // if the nested plan has a placement that really partitions. The placement belongs to
          // the sender, which is why it is read from the nested plan.
          if (nested.placement &&
              !std::holds_alternative<NoPartitioning>(nested.placement->partitioning)) {
            field(out, "merge", nested.placement->sequential() ? "sequential" : "unordered");
          }
          string send;
          // Sending is the last thing the nested plan does, so in this last-to-first order it
          // comes before that plan's blocks, and its input comes at the end.
          send_section(send, nested);
          write_indented(out, send);
          blocks_last_first(out, nested, true);
          string inner;
          // The text returned here may already hold deeper layers with their own indent. Indenting
          // it again adds up: a read below two layers is written eight spaces in.
          input_section(inner, nested.input);
          write_indented(out, inner);
        }
      },
      input);
}

}  // namespace

// Appends to whatever `out` already holds. The passes are listed in stored order after a blank
// line, and only those of the outermost plan; names recorded on nested plans are not shown.
void write_explain(const QueryPlan& plan, std::string& out) {
  blocks_last_first(out, plan, false);
  input_section(out, plan.input);
  if (!plan.applied_passes.empty()) {
    out += "\napplied optimizations:\n";
    for (const std::string& pass : plan.applied_passes) {
      out += " - ";
      out += pass;
      out += '\n';
    }
  }
}

// The text ends with a newline, so a message that continues after it, as in verify_plan, starts on
// a fresh line.
std::string block_explain_text(const Block& block) {
  std::string out;
  block_section(out, block);
  return out;
}

// Starts from an empty string, for callers that want the plan text by itself or inside a larger
// message.
std::string explain_text(const QueryPlan& plan) {
  std::string out;
  write_explain(plan, out);
  return out;
}

}  // namespace oskel::queries
