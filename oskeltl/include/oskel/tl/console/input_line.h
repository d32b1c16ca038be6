#pragma once

// Reading one line that a person typed, or that a pipe carries, from an input stream: the
// interactive prompt reads its statements with it, the filter command its documents.

#include <istream>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::tl {

inline constexpr ErrorDomain kConsoleInputDomain{"console input", ErrorCategory::kIo};

class ConsoleInputError : public TableError<ConsoleInputError> {
 public:
  enum class Kind : int { Read };
  static constexpr const ErrorDomain& kDomain = kConsoleInputDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Read", "failed to read from the console input"},
  };
  static Error read() { return ConsoleInputError(Kind::Read).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

// One line of input without its line ending (one trailing line feed, then one carriage return
// before it, are removed). End of input is a read of zero bytes; a final line without a line
// feed is still a line. Bytes that are not UTF-8 are a read error.
struct InputLine {
  enum class Status { Line, End, Error };
  Status status = Status::End;
  std::string text;
  // The read error, for `Error`.
  std::optional<Error> error;
};
InputLine read_input_line(std::istream& in);

}  // namespace oskel::tl
