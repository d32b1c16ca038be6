#pragma once

// A dynamic buffer over a std::string that a message is read into, growing the string without
// writing zeros into it first. The WebSocket stream prepares the rest of a frame's payload at
// once and reads over it, so filling the room first (as resizing the string does) would only
// add a pass over every message's length. The committed bytes are the string's contents.

#include <cstddef>
#include <string>

#include <boost/asio/buffer.hpp>

#include "oskel/std/string_room.h"

namespace oskel::net::websocket_worker {

class StringReadBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  // Reads append to `s`, whose contents so far are the buffer's first bytes.
  explicit StringReadBuffer(std::string& s) : s_(s) {}

  std::size_t size() const { return s_.size() - prepared_; }
  std::size_t max_size() const { return s_.max_size(); }
  std::size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size()}; }

  // Room for `n` more bytes past the committed ones; what was prepared before and not committed
  // is given up.
  mutable_buffers_type prepare(std::size_t n) {
    const std::size_t committed = size();
    resize_unfilled(s_, committed + n);
    prepared_ = n;
    return {s_.data() + committed, n};
  }
  // The first `n` prepared bytes (at most all of them) become part of the contents.
  void commit(std::size_t n) {
    if (n > prepared_) n = prepared_;
    s_.resize(s_.size() - prepared_ + n);
    prepared_ = 0;
  }
  void consume(std::size_t n) {
    const std::size_t committed = size();
    s_.erase(0, n < committed ? n : committed);
  }

 private:
  std::string& s_;
  // Bytes past the contents that the last `prepare` handed out and no `commit` took yet.
  std::size_t prepared_ = 0;
};

static_assert(boost::asio::is_dynamic_buffer_v1<StringReadBuffer>::value);

}  // namespace oskel::net::websocket_worker
