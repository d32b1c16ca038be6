#pragma once

// An OTLP/HTTP collector stand-in for tests: listens on 127.0.0.1 on an ephemeral port, keeps
// every request it reads, and answers each with a fixed status, or never answers. Its thread
// stops when the receiver is destroyed or after a fixed life, whichever comes first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oskel::c::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class LoopbackReceiver {
 public:
  // status 0: read requests but never answer (connections are held open until the end).
  explicit LoopbackReceiver(int status = 200) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackReceiver() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits (bounded) until `n` requests have arrived; yields what arrived.
  std::vector<ReceivedRequest> wait_for(std::size_t n, std::chrono::milliseconds timeout =
                                                           std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::size_t connections() const { return connections_.load(); }

 private:
  void run() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      serve(c, end);
    }
  }

  // Reads requests from one connection until it closes, answering each.
  void serve(int c, std::chrono::steady_clock::time_point end) {
    std::string data;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      const std::size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        ReceivedRequest r = parse_head(data.substr(0, head_end));
        const std::size_t length = std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
        if (data.size() >= head_end + 4 + length) {
          r.body = data.substr(head_end + 4, length);
          data.erase(0, head_end + 4 + length);
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(r));
          }
          cv_.notify_all();
          if (status_ == 0) {
            held_.push_back(c);
            return;  // never answered; the client's own deadline ends its wait
          }
          const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                     " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)!::write(c, answer.data(), answer.size());
          ::close(c);
          return;
        }
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  static ReceivedRequest parse_head(const std::string& head) {
    ReceivedRequest r;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers[name] = line.substr(v);
      }
      pos = e + 2;
    }
    return r;
  }

  int status_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<int> held_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace oskel::c::testing
