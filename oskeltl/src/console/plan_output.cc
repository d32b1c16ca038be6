/*
 * Prints a query plan, which arrives as a single row holding a single string. The plain form
 * writes that string unchanged, while the pretty form goes through it line by line and paints the
 * lines that open with a parenthesis. Both refuse a second row, and done_ is set only once the
 * text was written, so a rejected row does not use up the one allowed.
 */
#include "oskel/tl/console/plan_output.h"

#include "oskel/tl/console/console_output_error.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/white_space.h"

namespace oskel::tl {

using value::Value;
using Kind = ConsoleOutputError::Kind;

namespace {

Error broken(Kind kind) { return ConsoleOutputError::error(kind); }

void write_text(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The one string of a plan row.
Result<std::string_view> plan_text(std::span<const Value> values) {
  if (values.size() != 1 || values[0].is_absent()) return fail(broken(Kind::PlanSingleValue));
  if (!values[0].is_string()) return fail(broken(Kind::PlanString));
  return values[0].as_str();
}

}  // namespace

Result<void> PlainPlanOutput::row(std::span<const Value> values) {
  if (done_) return fail(broken(Kind::SecondRow));
  std::string_view text = OSKEL_TRY(plan_text(values));
  write_text(*out_, text);
  done_ = true;
  return {};
}

Result<void> PrettyPlanOutput::row(std::span<const Value> values) {
  if (done_) return fail(broken(Kind::SecondRow));
  std::string_view text = OSKEL_TRY(plan_text(values));
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    // A last line without a line feed ends the loop here and still gets one: "(a\nb" prints as
    // "(a\nb\n".
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty() && trimmed.front() == '(') {
      // The untrimmed line is painted, so the plan's indentation survives.
      Painted::styled(line, style::kKey).write(out, colour_);
    } else {
      out.append(line);
    }
    out.push_back('\n');
  }
  write_text(*out_, out);
  done_ = true;
  return {};
}

}  // namespace oskel::tl
