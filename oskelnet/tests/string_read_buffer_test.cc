// The read buffer over a string: prepared room becomes contents only as far as it is committed,
// a later prepare gives up what an earlier one left uncommitted, consuming drops the first bytes,
// and a WebSocket stream reads whole messages into it, one frame or several.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "transport/websockets/string_read_buffer.h"

namespace oskel::net::websocket_worker {
namespace {

namespace asio = boost::asio;

std::string text_of(const StringReadBuffer& b) {
  const auto d = b.data();
  return std::string(static_cast<const char*>(d.data()), d.size());
}

TEST(StringReadBuffer, ContentsAreWhatWasCommitted) {
  std::string s = "ab";
  StringReadBuffer b(s);
  EXPECT_EQ(b.size(), 2u);
  auto room = b.prepare(5);
  ASSERT_EQ(room.size(), 5u);
  std::memcpy(room.data(), "cdefg", 5);
  // Prepared, not committed: not part of the contents.
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(text_of(b), "ab");
  b.commit(3);
  EXPECT_EQ(text_of(b), "abcde");
  EXPECT_EQ(s, "abcde");
  // A commit never takes more than was prepared, and a prepare gives up the uncommitted rest.
  room = b.prepare(2);
  std::memcpy(room.data(), "xy", 2);
  b.prepare(4);
  EXPECT_EQ(b.size(), 5u);
  b.commit(10);
  EXPECT_EQ(b.size(), 9u);
  EXPECT_EQ(s.substr(0, 5), "abcde");
  b.consume(2);
  EXPECT_EQ(s.substr(0, 3), "cde");
  EXPECT_EQ(b.size(), 7u);
  b.consume(100);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(s.empty());
  EXPECT_GE(b.capacity(), b.size());
}

// Messages of several sizes (the largest in frames of 4 KiB) read over loopback come out whole.
TEST(StringReadBuffer, AWebSocketStreamReadsWholeMessagesIntoIt) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::vector<std::string> messages;
  for (std::size_t n : {0u, 1u, 4095u, 70'000u, 1'000'003u}) {
    std::string m(n, '\0');
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    messages.push_back(std::move(m));
  }
  std::thread server([&] {
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.auto_fragment(true);
    ws.write_buffer_bytes(4096);
    ws.binary(true);
    for (const std::string& m : messages) ws.write(asio::buffer(m));
  });
  boost::beast::websocket::stream<asio::ip::tcp::socket> client(ctx);
  client.next_layer().connect(acceptor.local_endpoint());
  client.handshake("127.0.0.1", "/");
  client.read_message_max(2 << 20);
  for (const std::string& want : messages) {
    std::string got = "left over";
    got.clear();
    StringReadBuffer b(got);
    client.read(b);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  server.join();
}

}  // namespace
}  // namespace oskel::net::websocket_worker
