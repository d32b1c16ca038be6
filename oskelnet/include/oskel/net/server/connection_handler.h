#pragma once

// A channel handler: a name and a callable that takes one established connection and serves it
// to its end. One handler serves every connection of its channel, possibly many at once, so the
// callable shares its channel's state and gives each connection its own copy of the references.

#include <functional>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/net/connection/connection.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::net {

using ServeConnection = std::function<Task<Result<void>>(Connection)>;

struct ConnectionHandler {
  std::string name;
  ServeConnection serve;
};

// The handlers by protocol name, compared byte for byte, with a per-process random hash seed.
using HandlerTable =
    boost::unordered_flat_map<std::string, ConnectionHandler, runtime::namespace_detail::SeededHash,
                              runtime::namespace_detail::NameEqual>;

}  // namespace oskel::net
