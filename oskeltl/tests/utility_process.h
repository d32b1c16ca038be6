#pragma once

// Runs the built utility as a child process with chosen arguments, standard input and working
// directory, and collects its exit status and both output streams.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::tl::testing {

struct UtilityRun {
  int status = -1;
  std::string out;
  std::string err;
};

// In the child: enters `cwd` (when given) and runs the utility with `args`; never returns.
[[noreturn]] inline void exec_utility(const std::vector<std::string>& args,
                                      const std::filesystem::path& cwd) {
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  std::vector<char*> argv;
  std::string bin = OSKELTL_BINARY;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(bin.c_str(), argv.data());
  _exit(127);
}

// In the parent: feeds `input` to the child's standard input through `in_fd` (closed at once
// when there is nothing to feed), drains its standard output and error from `out_fd` and `err_fd`
// together, so that no pipe fills up, closes the three and waits for the child. A terminal's
// master side answers EIO once the child has closed its last descriptor, which ends its output
// as the end of a pipe does.
inline UtilityRun collect_child(pid_t pid, int in_fd, const std::string& input, int out_fd,
                                int err_fd) {
  std::size_t written = 0;
  if (in_fd >= 0 && input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else if (in_fd >= 0) {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  UtilityRun run;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out_fd, POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err_fd, POLLIN, 0};
      err_i = n++;
    }
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_i = n++;
    }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    auto drain = [&](int idx, int fd, std::string& to, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        open = false;
      } else {
        to.append(buf, static_cast<std::size_t>(r));
      }
    };
    drain(out_i, out_fd, run.out, out_open);
    drain(err_i, err_fd, run.err, err_open);
  }
  if (in_fd >= 0) close(in_fd);
  close(out_fd);
  close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

inline UtilityRun run_utility(const std::vector<std::string>& args, const std::string& input = {},
                              const std::filesystem::path& cwd = {}) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    exec_utility(args, cwd);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  return collect_child(pid, in_pipe[1], input, out_pipe[0], err_pipe[0]);
}

// Runs the built utility with a pseudo-terminal as its standard output (standard input empty,
// standard error a pipe that is drained with it), so that it sees a terminal. `no_color` sets
// the environment variable NO_COLOR to that text for the child. The terminal's output
// processing is left on, so line feeds arrive as carriage return and line feed.
inline UtilityRun run_utility_on_terminal(const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd = {},
                                          const char* no_color = nullptr) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
  const std::string slave_name = ptsname(master);
  int err_pipe[2];
  if (pipe(err_pipe) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    const int null_in = open("/dev/null", O_RDONLY);
    if (slave < 0 || null_in < 0) _exit(127);
    dup2(null_in, 0);
    dup2(slave, 1);
    dup2(err_pipe[1], 2);
    for (int fd : {slave, null_in, master, err_pipe[0], err_pipe[1]}) close(fd);
    if (no_color != nullptr) {
      setenv("NO_COLOR", no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    exec_utility(args, cwd);
  }
  close(err_pipe[1]);
  return collect_child(pid, -1, {}, master, err_pipe[0]);
}

// A pseudo-terminal for a child's standard error: the parent keeps the master side, the child
// opens the slave side by name (so that the parent holds no descriptor of it and sees the end of
// the output once the child has gone).
struct ChildTerminal {
  int master = -1;
  std::string slave_name;
  ChildTerminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    slave_name = ptsname(master);
  }
  // In the child: the slave side as descriptor `fd`.
  void attach_in_child(int fd) const {
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) _exit(127);
    dup2(slave, fd);
    close(slave);
    close(master);
  }
};

// Runs the built utility with a pseudo-terminal as its standard error and pipes for its standard
// input (fed `input`) and output: what a person at a terminal sees of a command whose output goes
// to a file or a pipe. `err` is what the terminal received.
inline UtilityRun run_utility_with_terminal_stderr(const std::vector<std::string>& args,
                                                   const std::string& input = {},
                                                   const std::filesystem::path& cwd = {}) {
  ChildTerminal terminal;
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    terminal.attach_in_child(2);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    exec_utility(args, cwd);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  return collect_child(pid, in_pipe[1], input, out_pipe[0], terminal.master);
}

// The progress texts drawn in place on a terminal, in order: each is drawn as a carriage return,
// the text and the sequence that erases to the end of the line. A text not yet ended by that
// sequence is left out.
inline std::vector<std::string> drawn_progress(const std::string& terminal) {
  constexpr std::string_view kErase = "\x1b[K";
  std::vector<std::string> drawn;
  std::size_t at = terminal.find('\r');
  while (at != std::string::npos) {
    const std::size_t next = terminal.find('\r', at + 1);
    const std::string_view piece = std::string_view(terminal).substr(
        at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const std::size_t erase = piece.find(kErase);
    if (erase != std::string_view::npos && erase > 0) drawn.emplace_back(piece.substr(0, erase));
    at = next;
  }
  return drawn;
}

// A fresh empty directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Under `base` (for tests that sync so often that they want a memory file system).
  explicit TempDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "oskeltl-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes the store "s.oskel" in `dir` and ingests each text as a file of its own, in order
// ("events0.clef", "events1.clef", ...), so that each lands in its own files of the store. The
// first failure's output, empty when every step worked.
inline std::string ingest_in_parts(const std::filesystem::path& dir,
                                   const std::vector<std::string>& parts) {
  const UtilityRun init = run_utility({"init", "s.oskel"}, {}, dir);
  if (init.status != 0) return "init: " + init.err;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    const std::string name = "events" + std::to_string(part) + ".clef";
    {
      std::ofstream out(dir / name, std::ios::binary);
      out << parts[part];
    }
    const UtilityRun ingested = run_utility({"ingest", "s.oskel", "-i", name}, {}, dir);
    if (ingested.status != 0) return "ingest " + name + ": " + ingested.err;
  }
  return {};
}

// `exec s.oskel --plain -q query` in `dir`: its output, with the test failed when it did not
// succeed.
inline std::string exec_plain(const std::filesystem::path& dir, const std::string& query) {
  const UtilityRun run = run_utility({"exec", "s.oskel", "--plain", "-q", query}, {}, dir);
  EXPECT_EQ(run.status, 0) << query << ": " << run.err;
  return run.out;
}

}  // namespace oskel::tl::testing
