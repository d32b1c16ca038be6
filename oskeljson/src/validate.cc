#include "oskel/json/validate.h"

#include "oskel/json/compact_check.h"
#include "oskel/json/grammar_steps.h"

namespace oskel::json {
namespace {

constexpr size_t kContentChars = 1000;

std::string_view rule_message(JsonValidationCode c) {
  switch (c) {
    case JsonValidationCode::NotObject: return kJsonNotObjectMessage;
    case JsonValidationCode::Whitespace: return kJsonWhitespaceMessage;
    case JsonValidationCode::Exponent: return kJsonExponentMessage;
    case JsonValidationCode::Invalid: break;
  }
  return "invalid JSON";
}

}  // namespace

std::string JsonValidationError::message() const {
  std::string out = "the buffer contains invalid JSON (including ";
  out += std::to_string(content.size());
  out += " of ";
  out += std::to_string(full_len);
  out += " bytes): `";
  out += content;
  out += "`";
  return out;
}

Error JsonValidationError::source_error() const {
  if (const auto* g = std::get_if<JsonGrammarError>(&source)) return g->to_error();
  const auto code = std::get<JsonValidationCode>(source);
  return Error(kJsonDomain, static_cast<int>(code), std::string(rule_message(code)));
}

Error JsonValidationError::to_error() const {
  return Error(kJsonDomain, static_cast<int>(JsonValidationCode::Invalid), message(),
               source_error())
      .with_detail(*this);
}

JsonValidationError JsonValidationError::make(
    std::string_view document, std::variant<JsonGrammarError, JsonValidationCode> source) {
  JsonValidationError e;
  std::string text = utf8_lossy(document);
  e.full_len = text.size();
  // Cut at the byte where the 1,001st character begins.
  size_t chars = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (chars == kContentChars) {
        cut = i;
        break;
      }
      ++chars;
    }
  }
  text.resize(cut);
  e.content = std::move(text);
  e.source = source;
  return e;
}

JsonValidationOutcome check_ingested_json_object(std::string_view document) {
  JsonValidationOutcome out;
  // The usual document is compact and well formed: the quick walk vouches for it alone.
  if (json_compact_object_certainly_valid(document)) return out;
  // One pass for the usual document: the grammar walk notes whether any string held a byte of
  // 0x80 or more (outside strings such a byte is a grammar error). Only then, or when the walk
  // failed, is the text checked as UTF-8, whose error takes precedence over the grammar's.
  const auto* p = reinterpret_cast<const uint8_t*>(document.data());
  const auto* e = p + document.size();
  JsonScanRecord rec;
  grammar::Err err = JsonGrammarError::end();
  const uint8_t* r = grammar::scan_value(rec, p, e, 1, err);
  if (r == nullptr || r != e || (rec.seen_bytes & 0x80) != 0) {
    if (auto bad = validate_utf8(document)) {
      out.status = JsonValidationOutcome::Status::BadUtf8;
      out.utf8 = *bad;
      return out;
    }
  }
  if (r == nullptr) {
    out.status = JsonValidationOutcome::Status::Refused;
    out.cause = err;
    return out;
  }
  if (r != e) {
    out.status = JsonValidationOutcome::Status::Refused;
    out.cause = JsonGrammarError::unexpected(*r);
    return out;
  }
  if (rec.kind != 5) {
    out.status = JsonValidationOutcome::Status::Refused;
    out.cause = JsonValidationCode::NotObject;
  } else if (rec.whitespace) {
    out.status = JsonValidationOutcome::Status::Refused;
    out.cause = JsonValidationCode::Whitespace;
  } else if (rec.exponent) {
    out.status = JsonValidationOutcome::Status::Refused;
    out.cause = JsonValidationCode::Exponent;
  }
  return out;
}

Result<void> validate_ingested_json_object(std::string_view document) {
  const JsonValidationOutcome o = check_ingested_json_object(document);
  switch (o.status) {
    case JsonValidationOutcome::Status::Accepted: return {};
    case JsonValidationOutcome::Status::BadUtf8: return fail(utf8_error_value(o.utf8));
    case JsonValidationOutcome::Status::Refused: break;
  }
  return fail(JsonValidationError::make(document, o.cause).to_error());
}

}  // namespace oskel::json
