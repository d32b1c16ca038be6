/*
 * Copies to the output those records of a newline-delimited JSON stream for which a filter
 * expression holds. The filter is compiled before input is read, so a bad expression consumes
 * nothing. One growing buffer is searched for newlines and each line is passed to `handle`, which
 * tests it as it stands or, failing the ingest check, in a rewritten form. Lines that are
 * acceptable in neither form are dropped silently, but invalid UTF-8 ends the run.
 */
#include "oskel/tl/command/filter_command.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/json/utf8.h"
#include "oskel/json/validate.h"
#include "oskel/oskel/query/compile_predicate.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/value/json/predicate.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::tl {

namespace {

constexpr std::string_view kReading = "reading newline-delimited JSON";
constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kWriteFlush = 1 << 16;

// Standard input held for the whole run.
class LockedInput {
 public:
  // Holding the stream's lock is what permits the unlocked read and error calls further down.
  explicit LockedInput(std::FILE* f) : f_(f) { flockfile(f_); }
  ~LockedInput() { funlockfile(f_); }
  LockedInput(const LockedInput&) = delete;
  LockedInput& operator=(const LockedInput&) = delete;
  std::FILE* get() const { return f_; }

 private:
  std::FILE* f_;
};

class Output {
 public:
  explicit Output(std::FILE* f) : f_(f) { buf_.reserve(kWriteFlush * 2); }
  void line(std::string_view text) {
    buf_.append(text);
    buf_.push_back('\n');
    if (buf_.size() >= kWriteFlush) flush();
  }
  // No destructor writes out what is left, so a return after lines were gathered has to flush
  // first.
  void flush() {
    if (!buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), f_);
    buf_.clear();
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
  std::string buf_;
};

}  // namespace

Result<void, UtilityError> filter_command(std::string filter, std::FILE* in, std::FILE* out) {
  auto compiled = query::compile_predicate_expression(filter);
  if (!compiled) return fail(command_failed("compiling filter", compiled.error()));
  value::Predicate& predicate = **compiled;

  LockedInput input(in);
  Output output(out);
  std::vector<char> buf(kReadChunk);
  std::size_t begin = 0;  // first byte of the current line
  std::size_t end = 0;    // one past the last byte read
  bool at_eof = false;

  auto handle = [&](std::string_view line) -> Result<void, UtilityError> {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const json::JsonValidationOutcome check = json::check_ingested_json_object(line);
    // The common case: the line is passed on byte for byte, without being parsed into a value.
    if (check.accepted()) {
      if (predicate.test(std::nullopt, line)) output.line(line);
      return {};
    }
    if (!json::is_valid_utf8(line)) {
      output.flush();
      return fail(
          command_failed(std::string(kReading),
                         io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    }
    auto parsed = value::parse_json_bytes(line);
    if (!parsed || !parsed->is_object()) return {};
    const std::string compact = value::write_json_string(*parsed);
    // The rewritten text is what would be tested and written, so it has to pass the ingest check
    // itself.
    if (!json::check_ingested_json_object(compact).accepted()) return {};
    if (predicate.test(std::nullopt, compact)) output.line(compact);
    return {};
  };

  for (;;) {
    // Fetched anew on each turn, since the resize below can move the buffer.
    const char* data = buf.data();
    const void* nl = std::memchr(data + begin, '\n', end - begin);
    if (nl != nullptr) {
      const auto pos = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      auto r = handle(std::string_view(data + begin, pos - begin));
      if (!r) return r;
      begin = pos + 1;
      continue;
    }
    if (at_eof) {
      // A last line without a newline still counts; after a final newline nothing is left here.
      if (end > begin) {
        auto r = handle(std::string_view(data + begin, end - begin));
        if (!r) return r;
      }
      break;
    }
    // Keep the partial line at the front and read more behind it.
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // Keeps room for the read, as a request for zero bytes would look like the end of input. With
    // the first 1 MiB buffer, a partial line of more than 524288 bytes doubles it to 2 MiB.
    if (buf.size() - end < kReadChunk / 2) buf.resize(buf.size() * 2);
    const std::size_t n = fread_unlocked(buf.data() + end, 1, buf.size() - end, input.get());
    end += n;
    if (n == 0) {
      if (ferror_unlocked(input.get())) {
        // EIO stands in when errno names no cause.
        const int err = errno != 0 ? errno : EIO;
        output.flush();
        return fail(command_failed(std::string(kReading), io_error_from_errno(err)));
      }
      at_eof = true;
    }
  }
  output.flush();
  return {};
}

}  // namespace oskel::tl
