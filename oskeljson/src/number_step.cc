/*
 * Reads one number from the front of a text through the grammar and returns the token with the
 * unread rest. Conversion waits until a caller asks the token for a magnitude or a double.
 */
#include "oskel/json/number_step.h"

#include <charconv>

namespace oskel::json {

std::optional<u128> JsonNumberToken::integer_magnitude() const {
  // Gives nothing for a non-integer token or one too large for u128; the sign has to be asked for
  // separately.
  if (!is_integer()) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(shape.int_begin);
  const auto* e = reinterpret_cast<const char*>(shape.int_end);
  return parse_unsigned_integer_text(std::string_view(p, static_cast<size_t>(e - p)));
}

std::optional<double> JsonNumberToken::nearest_double() const {
  double v = 0;
  const auto r = std::from_chars(shape.text.data(), shape.text.data() + shape.text.size(), v);
  // A value outside the range of double, such as 1e400, also ends here.
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

namespace grammar {
const uint8_t* number_step(const uint8_t* p, const uint8_t* e, JsonNumberToken& out, Err& err) {
  return number_syntax(p, e, out.shape, err);
}
}  // namespace grammar

JsonResult<JsonNumberStep> json_number_step(std::string_view in) {
  const auto* b = reinterpret_cast<const uint8_t*>(in.data());
  grammar::Err err = JsonGrammarError::end();
  JsonNumberStep out;
  const uint8_t* r = grammar::number_step(b, b + in.size(), out.token, err);
  // A null pointer means failure, and err then holds the reason.
  if (r == nullptr) return std::unexpected(err);
  out.rest = in.substr(static_cast<size_t>(r - b));
  return out;
}

}  // namespace oskel::json
