#include "oskel/tl/console/input_line.h"

#include "oskel/json/utf8.h"

namespace oskel::tl {

InputLine read_input_line(std::istream& in) {
  InputLine line;
  std::string text;
  if (!std::getline(in, text)) {
    if (in.bad()) {
      line.status = InputLine::Status::Error;
      line.error = ConsoleInputError::read();
    }
    return line;  // nothing was read: the end of input
  }
  // getline has taken the line feed; one carriage return before it goes too.
  if (!text.empty() && text.back() == '\r' && !in.eof()) text.pop_back();
  if (auto bad = json::validate_utf8(text)) {
    line.status = InputLine::Status::Error;
    line.error = json::utf8_error_value(*bad);
    return line;
  }
  line.status = InputLine::Status::Line;
  line.text = std::move(text);
  return line;
}

}  // namespace oskel::tl
