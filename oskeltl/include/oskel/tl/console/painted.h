#pragma once

// Coloured console text. A `Painted` is a UTF-8 text without escape sequences plus a list of
// styled spans over it; writing a range of it puts the style sequence in front of each span's
// part and one reset after the last part. The rich outputs (tables, plans, traces, the prompt)
// are built from these; the plain forms for scripts write no escape sequences at all. The rich
// forms are written without their colours (the same text, no escape sequence) when colours are
// off: on standard output, unless it is a terminal and NO_COLOR is unset or empty.
//
// A style is the 256-colour foreground sequence with a four-digit colour number, so every style
// sequence is 12 bytes long. Only the seven below are ever written.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/value/value/value.h"

namespace oskel::tl {

namespace style {
inline constexpr std::string_view kPrompt = "\x1b[38;5;0033m";       // the prompt character
inline constexpr std::string_view kError = "\x1b[38;5;0197m";        // the word "error"
inline constexpr std::string_view kLiteral = "\x1b[38;5;0039m";      // null, true, false
inline constexpr std::string_view kNumber = "\x1b[38;5;0200m";       // numbers; span durations
inline constexpr std::string_view kString = "\x1b[38;5;0217m";       // strings
inline constexpr std::string_view kKey = "\x1b[38;5;0215m";          // keys, plan lines, span ids
inline constexpr std::string_view kPunctuation = "\x1b[38;5;0244m";  // punctuation, timestamps
}  // namespace style

inline constexpr std::string_view kResetSequence = "\x1b[0m";
// Erase the screen, then put the cursor at row 1, column 1.
inline constexpr std::string_view kClearScreenSequence = "\x1b[2J\x1b[1;1H";

class Painted {
 public:
  // A styled span: from byte `start` of the text to the next span's start (the last one to the
  // end of the text). `style` refers to one of the fixed sequences above.
  struct Span {
    std::size_t start;
    std::string_view style;
  };

  // An empty text without spans.
  Painted() = default;
  // A text without spans: written without any escape sequence.
  static Painted plain(std::string text);
  // A text with one span over all of it.
  static Painted styled(std::string_view text, std::string_view style);

  // Appends `piece` as a span of its own (also when the style repeats the last one).
  void push_styled(std::string_view piece, std::string_view style);
  // Appends a present value as coloured compact JSON: null, true and false, numbers, strings,
  // object keys and punctuation each in their colour, every piece its own span. The written text
  // without its escape sequences is the value's compact JSON text.
  void push_value(const value::Value& value);

  // Appends the bytes [begin, end) of the text with their styles to `out`: each span's part
  // after its style, one reset after the last part, none between parts. A text without spans is
  // appended bare; an empty range of a text with spans is a style and the reset. Without
  // `colour` the bytes are appended bare whatever the spans.
  void write_range(std::size_t begin, std::size_t end, std::string& out, bool colour = true) const;
  // The whole text with its styles (or bare, without `colour`).
  void write(std::string& out, bool colour = true) const {
    write_range(0, text_.size(), out, colour);
  }
  std::string written(bool colour = true) const {
    std::string out;
    write(out, colour);
    return out;
  }

  const std::string& text() const { return text_; }
  const std::vector<Span>& spans() const { return spans_; }

 private:
  std::string text_;
  std::vector<Span> spans_;
};

// Whether the rich forms written to standard output carry colours: only when it is a terminal
// and the environment variable NO_COLOR is unset or empty.
bool colours_for_standard_output();

// A copy of `text` without its escape sequences: each runs from an ESC byte up to and including
// the next "m" (or to the end of the text when no "m" follows).
std::string strip_escape_sequences(std::string_view text);

}  // namespace oskel::tl
