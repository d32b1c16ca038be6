/*
 * Shows progress on a single terminal line that each new message overwrites. Characters written to
 * the stream buffer reach take, which gathers them up to a line feed and then draws the finished
 * line. finish erases what was drawn, and the destructor can call it again because drawn_ is
 * cleared the first time. With drawing off nothing is kept or shown, yet the stream still accepts
 * every write.
 */
#include "oskel/tl/console/progress_line.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

namespace oskel::tl {

namespace {
// Back to the line's start; erase from the cursor to the line's end.
constexpr std::string_view kLineStart = "\r";
constexpr std::string_view kEraseToEnd = "\x1b[K";
}  // namespace

ProgressLine::ProgressLine(std::FILE* to, bool draw) : to_(to), draw_(draw) {}

ProgressLine ProgressLine::on_standard_error() {
  return ProgressLine(stderr, ::isatty(STDERR_FILENO) == 1);
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::finish() {
  pending_.clear();
  if (!drawn_) return;
  drawn_ = false;
  std::string text(kLineStart);
  text += kEraseToEnd;
  std::fwrite(text.data(), 1, text.size(), to_);
  std::fflush(to_);
}

void ProgressLine::take(const char* s, std::size_t n) {
  while (n > 0) {
    const void* feed = std::memchr(s, '\n', n);
    if (feed == nullptr) {
      // An unfinished line waits for its line feed: "ab" and then "c\n" draw "abc" once.
      if (draw_) pending_.append(s, n);
      return;
    }
    const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(feed) - s);
    if (draw_) {
      pending_.append(s, take);
      draw(pending_);
      pending_.clear();
    }
    s += take + 1;
    n -= take + 1;
  }
}

void ProgressLine::draw(const std::string& line) {
  std::string text(kLineStart);
  text += line;
  // Erasing after the text removes the tail of a longer line drawn before.
  text += kEraseToEnd;
  std::fwrite(text.data(), 1, text.size(), to_);
  std::fflush(to_);
  drawn_ = true;
}

ProgressLine::Lines::int_type ProgressLine::Lines::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  owner_.take(&ch, 1);
  return c;
}

std::streamsize ProgressLine::Lines::xsputn(const char* s, std::streamsize n) {
  owner_.take(s, static_cast<std::size_t>(n));
  return n;
}

}  // namespace oskel::tl
