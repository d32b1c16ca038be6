// Progress lines drawn over one another on one terminal line, and erased when the command is
// done; nothing at all where they are not drawn.

#include "oskel/tl/console/progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace oskel::tl {
namespace {

// What a progress line wrote on its destination, for the lines written by `write`.
template <class Write>
std::string drawn_text(bool draw, Write&& write) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  EXPECT_NE(out, nullptr);
  {
    ProgressLine line(out, draw);
    write(line);
  }
  std::fclose(out);
  std::string written(text, size);
  std::free(text);
  return written;
}

TEST(ProgressLine, EachLineIsDrawnOverTheOneBeforeAndTheLastIsErased) {
  EXPECT_EQ(drawn_text(true,
                       [](ProgressLine& p) {
                         p.stream() << "1%\n";
                         p.stream() << "12000 events, " << 5 << " bytes read\n";
                         // Text without its line feed waits for it, and is never drawn alone.
                         p.stream() << "100";
                       }),
            "\r1%\x1b[K\r12000 events, 5 bytes read\x1b[K\r\x1b[K");
  EXPECT_EQ(drawn_text(true,
                       [](ProgressLine& p) {
                         p.stream() << "a\nb\n";
                         p.finish();
                         // Finished twice, or with nothing drawn since: nothing more to erase.
                         p.finish();
                         p.stream() << "c\n";
                       }),
            "\ra\x1b[K\rb\x1b[K\r\x1b[K\rc\x1b[K\r\x1b[K");
  EXPECT_EQ(drawn_text(true, [](ProgressLine&) {}), "");
}

TEST(ProgressLine, NothingIsWrittenWhereLinesAreNotDrawn) {
  EXPECT_EQ(drawn_text(false,
                       [](ProgressLine& p) {
                         p.stream() << "1%\n2%\n";
                         p.finish();
                       }),
            "");
}

}  // namespace
}  // namespace oskel::tl
