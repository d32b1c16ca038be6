#pragma once

// An OTLP/HTTP collector stand-in for tests: listens on 127.0.0.1 on an ephemeral port, serves any
// number of connections at once, keeps every request it reads and answers them from a script
// (the last answer repeats): a status with extra header lines, keeping the connection, closing it
// with notice ("Connection: close") or without, or never answering. Its thread stops, and the
// listening socket and every connection it holds are closed, when the receiver is destroyed or
// after its life, whichever comes first: a client that waits for ever still gets an end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oskel::c::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::size_t connection = 0;  // which connection it came on, counted from 1
};

struct Answer {
  enum class Then { Keep, Close, CloseSilently };
  Answer(int status = 200, std::string headers = {}, Then then = Then::Keep)
      : status(status), headers(std::move(headers)), then(then) {}
  // 0: never answered; the connection is held open until the receiver ends.
  int status;
  // Extra header lines, each ending in "\r\n".
  std::string headers;
  Then then;
  // Nonzero: the status of an interim answer (1xx) sent first.
  int interim = 0;
};

class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(int status = 200) : LoopbackReceiver(std::vector<Answer>{{status}}) {}
  explicit LoopbackReceiver(std::vector<Answer> script,
                            std::chrono::milliseconds life = std::chrono::seconds(30))
      : script_(std::move(script)) {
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
    thread_ = std::thread([this, life] { run(std::chrono::steady_clock::now() + life); });
  }
  ~LoopbackReceiver() {
    stop_ = true;
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  // Waits (bounded) until `n` requests have arrived; yields what arrived.
  std::vector<ReceivedRequest> wait_for(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Connection {
    int fd;
    std::size_t number;
    std::string data;
    bool held = false;
  };

  void run(std::chrono::steady_clock::time_point end) {
    std::vector<Connection> open;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> polled{{fd_, POLLIN, 0}};
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (open[i].held) continue;
        polled.push_back({open[i].fd, POLLIN, 0});
        which.push_back(i);
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      std::vector<std::size_t> closed;
      for (std::size_t p = 1; p < polled.size(); ++p) {
        if (polled[p].revents == 0) continue;
        Connection& c = open[which[p - 1]];
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          closed.push_back(which[p - 1]);
          continue;
        }
        c.data.append(buf, static_cast<std::size_t>(n));
        if (!serve(c)) closed.push_back(which[p - 1]);
      }
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        ::close(open[*it].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      if (polled[0].revents != 0) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) open.push_back({c, ++connections_, {}});
      }
    }
    for (const Connection& c : open) ::close(c.fd);
    ::close(fd_);
  }

  // Answers the complete requests read so far on `c`; false when the connection is to close.
  bool serve(Connection& c) {
    for (;;) {
      const std::size_t head_end = c.data.find("\r\n\r\n");
      if (head_end == std::string::npos) return true;
      ReceivedRequest r = parse_head(c.data.substr(0, head_end));
      const std::size_t length =
          std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
      if (c.data.size() < head_end + 4 + length) return true;
      r.body = c.data.substr(head_end + 4, length);
      r.connection = c.number;
      c.data.erase(0, head_end + 4 + length);
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = script_[std::min(requests_.size(), script_.size() - 1)];
        requests_.push_back(std::move(r));
      }
      cv_.notify_all();
      if (answer.status == 0) {
        c.held = true;  // never answered; the client's own deadline ends its wait
        return true;
      }
      std::string text;
      if (answer.interim != 0) text = "HTTP/1.1 " + std::to_string(answer.interim) + " X\r\n\r\n";
      text += "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: 0\r\n" +
              answer.headers + (answer.then == Answer::Then::Close ? "Connection: close\r\n" : "") +
              "\r\n";
      (void)!::write(c.fd, text.data(), text.size());
      if (answer.then != Answer::Then::Keep) return false;
    }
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

  std::vector<Answer> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace oskel::c::testing
