#pragma once

// Progress for a person watching a terminal: a long command writes one line of progress text
// after another ("37%"), and each is drawn over the one before it on the same terminal line (a
// carriage return, the text, then an erase to the end of the line). Progress is never mixed into
// standard output, which scripts read: the utility draws it on standard error, and only when that
// is a terminal; otherwise nothing is drawn. Once the command is done the drawn line is erased,
// so that whatever follows (an error line, the shell's prompt) starts on a clean line.

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

namespace oskel::tl {

class ProgressLine {
 public:
  // Draws on `to` when `draw` is set; otherwise every line is dropped.
  ProgressLine(std::FILE* to, bool draw);
  // Draws on standard error when it is a terminal.
  static ProgressLine on_standard_error();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Finishes.
  ~ProgressLine();

  // Where the command writes its progress lines, each ended by a line feed; text after the last
  // line feed waits for its own.
  std::ostream& stream() { return stream_; }
  // Erases the drawn line, if a line was drawn; later lines are drawn again.
  void finish();

 private:
  class Lines : public std::streambuf {
   public:
    explicit Lines(ProgressLine& owner) : owner_(owner) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    ProgressLine& owner_;
  };

  void take(const char* s, std::size_t n);
  void draw(const std::string& line);

  std::FILE* to_;
  bool draw_;
  bool drawn_ = false;
  std::string pending_;
  Lines lines_{*this};
  std::ostream stream_{&lines_};
};

}  // namespace oskel::tl
