#pragma once

// Reading listen and peer URIs. The URI library of the platform accepts an authority followed by
// text that is neither a port nor a path ("ws://1.2.3.4.5:7000" reads as host 1.2.3.4 with the
// path ".5:7000"), which would reach another host than the one written: such text is refused
// here like any other URI that does not parse.

#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "oskel/net/errors.h"

namespace oskel::net::uri {

// `what` names the URI in the message ("listen URI", "URI").
inline Result<boost::urls::url_view> parse(std::string_view text, std::string_view what,
                                           bool relative_allowed) {
  auto parsed =
      relative_allowed ? boost::urls::parse_uri_reference(text) : boost::urls::parse_uri(text);
  if (!parsed) {
    return fail(Error(kUriDomain, parsed.error().value(),
                      "invalid " + std::string(what) + ": " + parsed.error().message()));
  }
  const boost::urls::url_view uri = *parsed;
  const auto path = uri.encoded_path();
  if (uri.has_authority() && !path.empty() && path.front() != '/') {
    return fail(
        Error(kUriDomain, 0, "invalid " + std::string(what) + ": unexpected text after the host"));
  }
  return uri;
}

}  // namespace oskel::net::uri
