#pragma once

// The check every document passes before it is stored: valid UTF-8, one JSON value by the
// complete grammar and nothing after it, an object, no whitespace outside strings, no number with
// an exponent. Stored text can then be read by the trusting readers (tape.h, number.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "oskel/json/grammar.h"
#include "oskel/json/utf8.h"
#include "oskel/std/error.h"

namespace oskel::json {

// Codes of kJsonDomain beyond the grammar's kinds.
enum class JsonValidationCode : int {
  Invalid = 100,     // the wrapping error of a refused document
  NotObject = 101,   // "JSON values ingested must be objects"
  Whitespace = 102,  // "JSON values must not use internal whitespace"
  Exponent = 103,    // "JSON values must not use exponential numbers"
};

inline constexpr std::string_view kJsonNotObjectMessage = "JSON values ingested must be objects";
inline constexpr std::string_view kJsonWhitespaceMessage =
    "JSON values must not use internal whitespace";
inline constexpr std::string_view kJsonExponentMessage =
    "JSON values must not use exponential numbers";

// The error of a refused document.
struct JsonValidationError {
  // The document as text (bad UTF-8 replaced by U+FFFD), cut after its first 1,000 characters.
  std::string content;
  // The cause: a grammar error, or one of the three rule messages.
  std::variant<JsonGrammarError, JsonValidationCode> source = JsonValidationCode::Invalid;
  // Byte length of the whole (replaced) text.
  size_t full_len = 0;

  // "the buffer contains invalid JSON (including {content bytes} of {full_len} bytes): `{content}`"
  std::string message() const;
  // The general error: kJsonDomain, code Invalid, the message above, the detail, and the cause.
  Error to_error() const;
  // The cause as a general error.
  Error source_error() const;

  static JsonValidationError make(std::string_view document,
                                  std::variant<JsonGrammarError, JsonValidationCode> source);
};

// The outcome of validating one document.
struct JsonValidationOutcome {
  enum class Status : uint8_t { Accepted, BadUtf8, Refused };
  Status status = Status::Accepted;
  Utf8Error utf8;
  // Cause of a refusal; kept small so that accepting allocates nothing.
  std::variant<JsonGrammarError, JsonValidationCode> cause = JsonValidationCode::Invalid;

  bool accepted() const { return status == Status::Accepted; }
};

// The check without building the error: accepts without allocating.
JsonValidationOutcome check_ingested_json_object(std::string_view document);

// Nothing when the document may be stored. Otherwise the UTF-8 error itself (kUtf8Domain, not
// wrapped), or a JsonValidationError (kJsonDomain code Invalid) wrapping its cause.
Result<void> validate_ingested_json_object(std::string_view document);

}  // namespace oskel::json
