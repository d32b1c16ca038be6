#pragma once

// Reading listen and peer URIs. The URI library of the platform accepts an authority followed by
// text that is neither a port nor a path ("ws://1.2.3.4.5:7000" reads as host 1.2.3.4 with the
// path ".5:7000"), which would reach another host than the one written: such text is refused
// here like any other URI that does not parse.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "oskel/net/errors.h"
#include "oskel/std/error_table.h"

namespace oskel::net {

// A listen or peer URI that does not parse; `what` names the URI ("listen URI", "URI").
class UriError : public TableError<UriError> {
 public:
  enum class Kind : int { Unparsable, TextAfterHost, InvalidPort };
  static constexpr const ErrorDomain& kDomain = kUriDomain;
  static constexpr ErrorVariant kVariants[] = {
      // The reason is the URI library's own.
      {"Unparsable", "invalid {what}: {reason}", {"what", "reason"}},
      {"TextAfterHost", "invalid {what}: unexpected text after the host", {"what"}},
      {"InvalidPort", "invalid {what}: invalid port number {port}", {"what", "port"}},
  };
  static Error unparsable(std::string_view what, std::string reason) {
    return UriError(Kind::Unparsable, {std::string(what), std::move(reason)}).to_error();
  }
  static Error text_after_host(std::string_view what) {
    return UriError(Kind::TextAfterHost, {std::string(what)}).to_error();
  }
  static Error invalid_port(std::string_view what, std::string_view port) {
    return UriError(Kind::InvalidPort, {std::string(what), std::string(port)}).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::net

namespace oskel::net::uri {

// `what` names the URI in the message ("listen URI", "URI").
inline Result<boost::urls::url_view> parse(std::string_view text, std::string_view what,
                                           bool relative_allowed) {
  auto parsed =
      relative_allowed ? boost::urls::parse_uri_reference(text) : boost::urls::parse_uri(text);
  if (!parsed) {
    return fail(UriError::unparsable(what, parsed.error().message()));
  }
  const boost::urls::url_view uri = *parsed;
  const auto path = uri.encoded_path();
  if (uri.has_authority() && !path.empty() && path.front() != '/') {
    return fail(UriError::text_after_host(what));
  }
  return uri;
}

// The port the URI names, `fallback` when it names none; a port that is not a decimal number up
// to 65535 is refused.
inline Result<std::uint16_t> port(const boost::urls::url_view& uri, std::string_view what,
                                  std::uint16_t fallback) {
  if (!uri.has_port() || uri.port().empty()) return fallback;
  const std::string_view text(uri.port().data(), uri.port().size());
  unsigned value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value > 65535) {
    return fail(UriError::invalid_port(what, text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace oskel::net::uri
