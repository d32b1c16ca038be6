/*
 * Builds a boxed text table out of painted cells. Each pushed row widens the column widths up to a
 * cap, and the kept rows are laid out only when the table is formatted, with the widths that all
 * of them led to. Text wider than its column wraps onto further lines within the same box row.
 */
#include "oskel/tl/console/table.h"

#include <algorithm>

#include "oskel/icu/display_width.h"
#include "oskel/tl/console/console_output_error.h"

namespace oskel::tl {

namespace {

// Runs of rule and padding characters, appended in chunks.
constexpr std::string_view kRuleRun =
    "────────────────────────────────────────────────────────────────";  // 64
// Counts characters, not bytes: the rule character takes three bytes in UTF-8, so these 64
// characters fill 192 bytes.
constexpr std::size_t kRuleRunChars = 64;
constexpr std::string_view kRuleChar = "─";
constexpr std::string_view kSpaceRun =
    "                                                                "
    "                                                                ";  // 128

void append_rule(std::size_t n, std::string& out) {
  while (n > 0) {
    const std::size_t chunk = std::min(n, kRuleRunChars);
    // Multiplying by the byte length of one character keeps the cut on a character boundary. For n
    // = 150 the loop appends 64, 64 and 22 characters.
    out.append(kRuleRun.substr(0, chunk * kRuleChar.size()));
    n -= chunk;
  }
}

void append_spaces(std::size_t n, std::string& out) {
  while (n > 0) {
    const std::size_t chunk = std::min(n, kSpaceRun.size());
    out.append(kSpaceRun.substr(0, chunk));
    n -= chunk;
  }
}

}  // namespace

void write_rule(const std::vector<std::size_t>& widths, std::string_view left,
                std::string_view middle, std::string_view right, std::string& out) {
  out.append(left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out.append(middle);
    append_rule(widths[i], out);
  }
  out.append(right);
  out.push_back('\n');
}

Result<void> Table::push_row(std::vector<Painted> cells) {
  if (!rows_.empty()) {
    // The first row fixes the column count. A later row of another length is refused before any
    // width changes, so the table stays as it was.
    if (cells.size() != rows_.front().size()) {
      return fail(ConsoleOutputError::error(ConsoleOutputError::Kind::RowLength));
    }
  } else {
    widths_.assign(cells.size(), 0);
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string& text = cells[i].text();
    if (text.empty()) continue;
    const std::size_t d = icu::text_display_width(text);
    // With a cap of 40, a column at 10 that meets a text of width 55 becomes 40, and the text
    // wraps.
    widths_[i] = std::min(max_width_, std::max(widths_[i], d));
  }
  rows_.push_back(std::move(cells));
  return {};
}

void Table::fmt(std::string& out, bool colour) const {
  if (rows_.empty()) return;
  write_rule(widths_, "┌─", "─┬─", "─┐", out);
  std::vector<std::size_t> offsets;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) write_rule(widths_, "├─", "─┼─", "─┤", out);
    const std::vector<Painted>& row = rows_[r];
    // Byte position in each cell where its next printed line starts.
    offsets.assign(row.size(), 0);
    bool complete = false;
    while (!complete) {
      complete = true;
      out.append("│ ");
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out.append(" │ ");
        const std::string& text = row[c].text();
        const std::size_t begin = offsets[c];
        std::size_t end = begin;
        std::size_t width = 0;
        // A cell that is used up, or was empty, still gets its padding, so the bars line up while
        // a neighbour goes on wrapping.
        if (begin < text.size()) {
          // The first character always goes, whatever its width; later ones while they fit.
          icu::TextChar ch = icu::char_at(text, end);
          width += icu::char_display_width(ch.cp);
          end += ch.len;
          while (end < text.size()) {
            ch = icu::char_at(text, end);
            const std::size_t w = icu::char_display_width(ch.cp);
            if (width + w > widths_[c]) break;
            width += w;
            end += ch.len;
          }
        }
        row[c].write_range(begin, end, out, colour);
        // The test also guards the unsigned subtraction: a two-column character in a column of
        // width 1 makes width the larger.
        if (width < widths_[c]) append_spaces(widths_[c] - width, out);
        offsets[c] = end;
        if (end < text.size()) complete = false;
      }
      out.append(" │\n");
    }
  }
  write_rule(widths_, "└─", "─┴─", "─┘", out);
}

}  // namespace oskel::tl
