// Cluster nodes in separate processes: each a small C host that loads the library and opens a
// clustered store on its own random loopback address (127.x.y.z, one port), driven through a pipe.
// At most four processes per test, all killed when the test ends; every wait is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kConverge = 90s;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-nodes-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string random_loopback() {
  std::random_device rd;
  std::mt19937 g(rd());
  std::uniform_int_distribution<int> octet(1, 254);
  std::uniform_int_distribution<int> port(20000, 60000);
  return "127." + std::to_string(octet(g)) + "." + std::to_string(octet(g)) + "." +
         std::to_string(octet(g)) + ":" + std::to_string(port(g));
}

// One node process: commands in through its standard input, answers out through its standard
// output (its standard error goes into the same pipe, so that a test sees everything it says).
class NodeProcess {
 public:
  NodeProcess(fs::path store, std::string listen, std::string key, std::string pfx = "",
              std::string password = "")
      : store_(std::move(store)),
        listen_(std::move(listen)),
        key_(std::move(key)),
        pfx_(std::move(pfx)),
        password_(std::move(password)) {}
  ~NodeProcess() { kill(); }

  bool start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      execl(OSKELC_CLUSTER_NODE, OSKELC_CLUSTER_NODE, OSKELC_LIBRARY, store_.c_str(),
            listen_.c_str(), key_.c_str(), pfx_.c_str(), password_.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string line;
    return read_line(line, 60s) && line == "OPEN";
  }

  // Sends one command; the lines of its answer up to "OK" (true) or "ERR ..." (false).
  bool command(const std::string& text, std::vector<std::string>* rows = nullptr,
               std::chrono::seconds limit = 60s) {
    return send(text) && answer(rows, limit);
  }
  // Sends one line without reading its answer.
  bool send(const std::string& text) {
    const std::string line = text + "\n";
    return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The answer of a command sent before: its lines up to `until` (true) or "ERR ..." (false).
  bool answer(std::vector<std::string>* rows, std::chrono::seconds limit,
              std::string_view until = "OK") {
    for (;;) {
      std::string got;
      if (!read_line(got, limit)) return false;
      if (got == until) return true;
      if (got.starts_with("ERR")) {
        last_error_ = got;
        return false;
      }
      if (rows != nullptr && got.starts_with("ROW")) rows->push_back(got.substr(3));
    }
  }
  std::string query_one(const std::string& text) {
    std::vector<std::string> rows;
    if (!command("Q " + text, &rows) || rows.empty()) return "?";
    return rows.front();
  }
  std::string instance_id() {
    std::string row = query_one("select instance_id from sys_self");
    return row.empty() ? row : row.substr(1);
  }
  std::string count() { return query_one("select count(*) from stream"); }

  bool close_store() { return command("C"); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
  }
  const std::string& everything() const { return seen_; }
  const std::string& last_error() const { return last_error_; }
  std::string uri() const { return listen_; }

 private:
  bool read_line(std::string& line, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      seen_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  fs::path store_;
  std::string listen_, key_, pfx_, password_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_, seen_, last_error_;
};

template <class F>
bool eventually(F done, std::chrono::seconds limit = kConverge) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

void know_each_other(std::vector<NodeProcess*> nodes, const std::vector<std::string>& ids) {
  for (NodeProcess* n : nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      ASSERT_TRUE(
          n->command("Q exec sp_cluster_node_upsert(" + ids[i] + ", '" + nodes[i]->uri() + "')"))
          << n->last_error();
    }
  }
}

// Starts the nodes, tells each of them about every other, makes the first lead and the rest
// follow it; their instance ids in that order, none after a failure.
std::vector<std::string> form_cluster(std::vector<NodeProcess*> nodes) {
  for (NodeProcess* n : nodes) {
    if (!n->start()) {
      ADD_FAILURE() << n->everything();
      return {};
    }
  }
  std::vector<std::string> ids;
  for (NodeProcess* n : nodes) ids.push_back(n->instance_id());
  know_each_other(nodes, ids);
  if (::testing::Test::HasFatalFailure()) return {};
  if (!nodes[0]->command("Q exec sp_lead()")) {
    ADD_FAILURE() << nodes[0]->last_error();
    return {};
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (!nodes[i]->command("Q exec sp_follow(" + ids[0] + ")")) {
      ADD_FAILURE() << nodes[i]->last_error();
      return {};
    }
  }
  return ids;
}

// A JSON object's text with its top-level members in sorted order, so that two objects that hold
// the same members compare equal whatever order a store wrote them in.
std::string members_sorted(const std::string& object) {
  if (object.size() < 2 || object.front() != '{') return object;
  std::vector<std::string> members;
  std::string current;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 1; i + 1 < object.size(); ++i) {
    const char c = object[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      members.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) members.push_back(current);
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

// The export of a closed store as a sorted list of its JSON lines, each with its members sorted.
std::vector<std::string> exported(const fs::path& store) {
  std::vector<std::string> lines;
  const std::string command = std::string(OSKELTL) + " export " + store.string() + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return lines;
  char buf[65536];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(members_sorted(line));
  }
  pclose(p);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string ws(const std::string& address) { return "ws://" + address; }

TEST(ClusterNodes, ALeaderAndTwoFollowersKeepEqualCopies) {
  TempDir dir;
  const std::string key = "multi-process-key-31337";
  NodeProcess leader(dir.path / "l.oskel", ws(random_loopback()), key);
  NodeProcess a(dir.path / "a.oskel", ws(random_loopback()), key);
  NodeProcess b(dir.path / "b.oskel", ws(random_loopback()), key);
  const std::vector<std::string> ids = form_cluster({&leader, &a, &b});
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(leader.command("I 1 400")) << leader.last_error();
  ASSERT_TRUE(leader.command("I 2 250")) << leader.last_error();
  ASSERT_EQ(leader.count(), " 650");
  EXPECT_TRUE(eventually([&] { return a.count() == " 650" && b.count() == " 650"; }))
      << a.count() << b.count();
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> rows;
    leader.command("Q select is_up_to_date from sys_leader_state", &rows);
    return std::count(rows.begin(), rows.end(), " true") == 2;
  }));
  // More ingest converges by firehose exchanges.
  ASSERT_TRUE(leader.command("I 3 75"));
  EXPECT_TRUE(eventually([&] { return a.count() == " 725" && b.count() == " 725"; }))
      << a.count() << b.count();
  for (NodeProcess* n : {&a, &b, &leader}) EXPECT_TRUE(n->close_store());
  leader.kill();
  a.kill();
  b.kill();
  const auto expected = exported(dir.path / "l.oskel");
  EXPECT_EQ(expected.size(), 725u);
  EXPECT_EQ(exported(dir.path / "a.oskel"), expected);
  EXPECT_EQ(exported(dir.path / "b.oskel"), expected);
}

std::vector<std::string> sorted_rows(NodeProcess& node, const std::string& query) {
  std::vector<std::string> rows;
  EXPECT_TRUE(node.command("Q " + query, &rows, 60s)) << query << ": " << node.last_error();
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::uint64_t metric(NodeProcess& node, const std::string& name) {
  const std::string row =
      node.query_one("select value from sys_metrics where name = '" + name + "'");
  return row == "?" ? 0 : std::stoull(row);
}

TEST(ClusterNodes, RemoteQueriesOnTheFollowersAnswerWhatTheLeaderAnswersLocally) {
  TempDir dir;
  const std::string key = "remote-query-key-4711";
  NodeProcess leader(dir.path / "l.oskel", ws(random_loopback()), key);
  NodeProcess a(dir.path / "a.oskel", ws(random_loopback()), key);
  auto b = std::make_unique<NodeProcess>(dir.path / "b.oskel", ws(random_loopback()), key);
  const std::vector<std::string> ids = form_cluster({&leader, &a, b.get()});
  ASSERT_EQ(ids.size(), 3u);
  for (int tick = 1; tick <= 4; ++tick) {
    ASSERT_TRUE(leader.command("I " + std::to_string(tick) + " 150")) << leader.last_error();
  }
  ASSERT_TRUE(eventually([&] { return a.count() == " 600" && b->count() == " 600"; }))
      << a.count() << b->count();
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> rows;
    leader.command("Q select is_up_to_date from sys_leader_state", &rows);
    return std::count(rows.begin(), rows.end(), " true") == 2;
  }));

  const std::uint64_t sent = metric(leader, "VERTEX_REMOTE_SEND");
  const std::uint64_t executed =
      metric(a, "VERTEX_EXECUTE_REMOTE") + metric(*b, "VERTEX_EXECUTE_REMOTE");
  for (const std::string query :
       {"select count(*) from stream", "select count(*) from stream where n > 20",
        "select sum(n), max(n) from stream", "select n from stream where n < 3"}) {
    SCOPED_TRACE(query);
    const std::vector<std::string> local = sorted_rows(leader, query);
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(sorted_rows(leader, query + " for remote"), local);
  }
  EXPECT_GT(metric(leader, "VERTEX_REMOTE_SEND"), sent);
  EXPECT_GT(metric(a, "VERTEX_EXECUTE_REMOTE") + metric(*b, "VERTEX_EXECUTE_REMOTE"), executed);

  // A follower killed outright: the other one serves the next remote query, and no query hangs.
  b->kill();
  EXPECT_EQ(sorted_rows(leader, "select count(*) from stream for remote"),
            std::vector<std::string>{" 600"});
  for (NodeProcess* n : {&a, &leader}) EXPECT_TRUE(n->close_store());
}

TEST(ClusterNodes, AFollowerKilledMidQueryEndsTheRemoteQueryWithANetworkFailure) {
  TempDir dir;
  const std::string key = "mid-query-key-1618";
  NodeProcess leader(dir.path / "l.oskel", ws(random_loopback()), key);
  NodeProcess a(dir.path / "a.oskel", ws(random_loopback()), key);
  NodeProcess b(dir.path / "b.oskel", ws(random_loopback()), key);
  const std::vector<std::string> ids = form_cluster({&leader, &a, &b});
  ASSERT_EQ(ids.size(), 3u);
  // Partitions far larger than what the channels and one payload in flight hold, so that a
  // follower's reads wait for the leader while the leader's query is paused.
  for (int tick = 1; tick <= 4; ++tick) {
    ASSERT_TRUE(leader.command("I " + std::to_string(tick) + " 30000")) << leader.last_error();
  }
  ASSERT_TRUE(eventually([&] { return a.count() == " 120000" && b.count() == " 120000"; }))
      << a.count() << b.count();
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> rows;
    leader.command("Q select is_up_to_date from sys_leader_state", &rows);
    return std::count(rows.begin(), rows.end(), " true") == 2;
  }));
  const std::uint64_t ran_a = metric(a, "VERTEX_EXECUTE_REMOTE");
  const std::uint64_t ran_b = metric(b, "VERTEX_EXECUTE_REMOTE");
  ASSERT_TRUE(leader.send("P select n from stream for remote"));
  std::vector<std::string> rows;
  ASSERT_TRUE(leader.answer(&rows, 60s, "PAUSED")) << leader.last_error();
  // The follower that holds work of the paused query.
  NodeProcess* busy = metric(a, "VERTEX_EXECUTE_REMOTE") > ran_a ? &a : &b;
  NodeProcess* other = busy == &a ? &b : &a;
  ASSERT_GT(metric(*busy, "VERTEX_EXECUTE_REMOTE"), busy == &a ? ran_a : ran_b);
  const auto killed = std::chrono::steady_clock::now();
  busy->kill();
  ASSERT_TRUE(leader.send("go on"));
  EXPECT_FALSE(leader.answer(&rows, 60s)) << "the query answered " << rows.size() << " rows";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
  EXPECT_NE(leader.last_error().find("a network failure caused active work to be canceled"),
            std::string::npos)
      << leader.last_error();
  // The leader and the other follower keep serving remote queries.
  EXPECT_EQ(sorted_rows(leader, "select count(*) from stream for remote"),
            std::vector<std::string>{" 120000"});
  for (NodeProcess* n : {other, &leader}) EXPECT_TRUE(n->close_store());
}

TEST(ClusterNodes, AKilledFollowerCatchesUpAfterItsRestart) {
  TempDir dir;
  const std::string key = "restart-key-2718";
  const std::string follower_address = ws(random_loopback());
  NodeProcess leader(dir.path / "l.oskel", ws(random_loopback()), key);
  auto follower = std::make_unique<NodeProcess>(dir.path / "f.oskel", follower_address, key);
  ASSERT_TRUE(leader.start()) << leader.everything();
  ASSERT_TRUE(follower->start()) << follower->everything();
  const std::vector<std::string> ids = {leader.instance_id(), follower->instance_id()};
  know_each_other({&leader, follower.get()}, ids);
  ASSERT_TRUE(leader.command("Q exec sp_lead()"));
  ASSERT_TRUE(follower->command("Q exec sp_follow(" + ids[0] + ")"));
  ASSERT_TRUE(leader.command("I 1 300"));
  EXPECT_TRUE(eventually([&] { return follower->count() == " 300"; })) << follower->count();
  // Killed outright, mid-stream of the next ingest.
  ASSERT_TRUE(leader.command("I 2 300"));
  follower->kill();
  ASSERT_TRUE(leader.command("I 3 100"));
  follower = std::make_unique<NodeProcess>(dir.path / "f.oskel", follower_address, key);
  ASSERT_TRUE(follower->start()) << follower->everything();
  // The table and the leader are not stored: the restarted node is told again.
  know_each_other({&leader, follower.get()}, ids);
  ASSERT_TRUE(follower->command("Q exec sp_follow(" + ids[0] + ")"));
  EXPECT_TRUE(eventually([&] { return follower->count() == " 700"; })) << follower->count();
  // Nothing the follower fetched was left behind in temporary files.
  for (const auto& e : fs::directory_iterator(dir.path)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// The files of the store `stem` in `dir` ("{stem}.*", its metadata and lock files left out).
std::vector<fs::path> store_files(const fs::path& dir, const std::string& stem) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(stem + ".") || name == stem + ".oskel") continue;
    if (name.find("lock") != std::string::npos || name.find("metadata") != std::string::npos ||
        name.starts_with(stem + ".oskel")) {
      continue;
    }
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool has_tmp_file(const fs::path& dir, const std::string& stem) {
  for (const fs::path& p : store_files(dir, stem)) {
    if (p.extension() == ".tmp") return true;
  }
  return false;
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// Waits (bounded, polling every millisecond) until the checkpoint at `path` has grown beyond the
// size it was first seen with: it then names a fetched file.
bool checkpoint_holds_an_entry(const fs::path& path, std::uint64_t& created_size) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    const std::uint64_t size = file_size_or_zero(path);
    if (size != 0 && created_size == 0) created_size = size;
    if (created_size != 0 && size > created_size) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::uint64_t applied_bytes(NodeProcess& node) {
  std::uint64_t total = 0;
  for (const char* kind : {"INGEST_BUF", "STABLE_SPAN", "INDEX_SET", "COLUMN_SPAN"}) {
    total += metric(node, std::string("REPLICATION_APPLY_") + kind + "_WRITE_BYTES");
  }
  return total;
}

std::uint64_t checkpointed_uses(NodeProcess& node) {
  std::uint64_t total = 0;
  for (const char* kind : {"INGEST_BUF", "STABLE_SPAN", "INDEX_SET", "COLUMN_SPAN"}) {
    total += metric(node, std::string("REPLICATION_USE_CHECKPOINTED_") + kind);
  }
  return total;
}

// Events of `size` noise digits each, in `ticks` transactions of `events` each, hours apart: every
// transaction is a file of its own on the leader.
void ingest_noise(NodeProcess& leader, int ticks, int events, int size) {
  for (int tick = 1000; tick <= ticks * 1000; tick += 1000) {
    ASSERT_TRUE(leader.command("B " + std::to_string(tick) + " " + std::to_string(events) + " " +
                                   std::to_string(size),
                               nullptr, 120s))
        << leader.last_error();
  }
}

constexpr int kNoiseTicks = 6;
constexpr int kNoiseEvents = 1500;
constexpr int kNoiseSize = 2000;
const std::string kNoiseCount = " " + std::to_string(kNoiseTicks * kNoiseEvents);

TEST(ClusterNodes, AFollowerKilledWithACheckpointResumesFromIt) {
  TempDir dir;
  const std::string key = "checkpoint-key-1414";
  const std::string a_address = ws(random_loopback());
  NodeProcess leader(dir.path / "l.oskel", ws(random_loopback()), key);
  NodeProcess b(dir.path / "b.oskel", ws(random_loopback()), key);
  auto a = std::make_unique<NodeProcess>(dir.path / "a.oskel", a_address, key);
  ASSERT_TRUE(leader.start()) << leader.everything();
  ASSERT_TRUE(b.start()) << b.everything();
  ASSERT_TRUE(a->start()) << a->everything();
  const std::vector<std::string> ids = {leader.instance_id(), a->instance_id(), b.instance_id()};
  know_each_other({&leader, a.get(), &b}, ids);
  ASSERT_TRUE(leader.command("Q exec sp_lead()")) << leader.last_error();
  ingest_noise(leader, kNoiseTicks, kNoiseEvents, kNoiseSize);
  ASSERT_EQ(leader.count(), kNoiseCount);

  // The undisturbed follower: a whole full sync.
  ASSERT_TRUE(b.command("Q exec sp_follow(" + ids[0] + ")"));
  ASSERT_TRUE(eventually([&] { return b.count() == kNoiseCount; })) << b.count();
  const std::uint64_t whole_sync_bytes = applied_bytes(b);
  const std::uint64_t b_full_syncs = metric(b, "REPLICATION_FOLLOWER_FULL_SYNC");
  ASSERT_GT(whole_sync_bytes, 0u);

  // The other one is killed outright once its checkpoint names a fetched file.
  const fs::path checkpoint = dir.path / "a.replication.checkpoint";
  ASSERT_TRUE(a->command("Q exec sp_follow(" + ids[0] + ")"));
  std::uint64_t created_size = 0;
  const bool caught = checkpoint_holds_an_entry(checkpoint, created_size);
  a->kill();
  ASSERT_TRUE(caught) << "the checkpoint never held an entry";
  ASSERT_TRUE(fs::exists(checkpoint));
  std::vector<fs::path> kept;
  for (const fs::path& p : store_files(dir.path, "a")) {
    if (p.extension() != ".tmp") kept.push_back(p);
  }

  // Restarted: the open keeps the checkpoint and the files, and clears the temporary ones.
  a = std::make_unique<NodeProcess>(dir.path / "a.oskel", a_address, key);
  ASSERT_TRUE(a->start()) << a->everything();
  EXPECT_TRUE(fs::exists(checkpoint));
  EXPECT_EQ(file_size_or_zero(checkpoint) > created_size, true);
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(has_tmp_file(dir.path, "a"));
  EXPECT_EQ(a->count(), " 0");
  know_each_other({&leader, a.get(), &b}, ids);
  ASSERT_TRUE(a->command("Q exec sp_follow(" + ids[0] + ")"));
  // Meanwhile queries see the old state only, until the whole new one is in.
  bool only_old_or_new = true;
  ASSERT_TRUE(eventually([&] {
    const std::string now = a->count();
    if (now != " 0" && now != kNoiseCount) only_old_or_new = false;
    return now == kNoiseCount;
  })) << a->count();
  EXPECT_TRUE(only_old_or_new);
  EXPECT_GT(checkpointed_uses(*a), 0u);
  EXPECT_LT(applied_bytes(*a), whole_sync_bytes);
  // The resumed full sync ran request-response.
  EXPECT_GT(metric(*a, "SNAPSHOTS_CLIENT_EXCHANGE_REQUEST_RESPONSE"), 0u);
  // The other follower was not disturbed.
  EXPECT_EQ(metric(b, "REPLICATION_FOLLOWER_FULL_SYNC"), b_full_syncs);
  EXPECT_EQ(b.count(), kNoiseCount);

  // The next, incremental, sync removes the checkpoint.
  ASSERT_TRUE(leader.command("I 9000 100"));
  const std::string more = " " + std::to_string(kNoiseTicks * kNoiseEvents + 100);
  EXPECT_TRUE(eventually([&] { return a->count() == more && b.count() == more; }))
      << a->count() << b.count();
  EXPECT_TRUE(eventually([&] { return !fs::exists(checkpoint); }, 30s));

  for (NodeProcess* n : {a.get(), &b, &leader}) EXPECT_TRUE(n->close_store());
  a->kill();
  b.kill();
  leader.kill();
  const auto expected = exported(dir.path / "l.oskel");
  EXPECT_EQ(expected.size(), static_cast<std::size_t>(kNoiseTicks * kNoiseEvents + 100));
  EXPECT_EQ(exported(dir.path / "a.oskel"), expected);
  EXPECT_EQ(exported(dir.path / "b.oskel"), expected);
}

TEST(ClusterNodes, ALeaderKilledMidExchangeIsFollowedAgainOnceItIsBack) {
  TempDir dir;
  const std::string key = "leader-kill-key-1732";
  const std::string leader_address = ws(random_loopback());
  auto leader = std::make_unique<NodeProcess>(dir.path / "l.oskel", leader_address, key);
  NodeProcess follower(dir.path / "f.oskel", ws(random_loopback()), key);
  ASSERT_TRUE(leader->start()) << leader->everything();
  ASSERT_TRUE(follower.start()) << follower.everything();
  const std::vector<std::string> ids = {leader->instance_id(), follower.instance_id()};
  know_each_other({leader.get(), &follower}, ids);
  ASSERT_TRUE(leader->command("Q exec sp_lead()"));
  ingest_noise(*leader, kNoiseTicks, kNoiseEvents, kNoiseSize);

  // Killed once the follower's full sync has fetched and recorded a file, with more to come.
  const fs::path checkpoint = dir.path / "f.replication.checkpoint";
  ASSERT_TRUE(follower.command("Q exec sp_follow(" + ids[0] + ")"));
  std::uint64_t created_size = 0;
  const bool caught = checkpoint_holds_an_entry(checkpoint, created_size);
  leader->kill();
  ASSERT_TRUE(caught) << "the follower's checkpoint never held an entry";
  // The follower's run fails; it discards what it fetched but did not record, and keeps its
  // old state.
  EXPECT_TRUE(eventually([&] { return !has_tmp_file(dir.path, "f"); }, 30s));
  EXPECT_EQ(follower.count(), " 0");
  EXPECT_TRUE(eventually([&] { return metric(follower, "REPLICATION_FOLLOWER_ABORT") > 0; }, 30s));

  // Its runs keep failing while nobody answers at the leader's address; each next one starts
  // after the restart delay.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(follower.count(), " 0");
  // Back on the same store and address (a new instance, as every open is): the follower is told
  // again, as the node table is not stored, and its next run converges.
  leader = std::make_unique<NodeProcess>(dir.path / "l.oskel", leader_address, key);
  ASSERT_TRUE(leader->start()) << leader->everything();
  const std::vector<std::string> now = {leader->instance_id(), ids[1]};
  know_each_other({leader.get(), &follower}, now);
  ASSERT_TRUE(leader->command("Q exec sp_lead()"));
  ASSERT_TRUE(follower.command("Q exec sp_follow(" + now[0] + ")"));
  EXPECT_TRUE(eventually([&] { return follower.count() == kNoiseCount; })) << follower.count();
  // What the follower had recorded before the leader went away served the sync.
  EXPECT_GT(checkpointed_uses(follower), 0u);
  EXPECT_FALSE(has_tmp_file(dir.path, "f"));
  for (NodeProcess* n : {&follower, leader.get()}) EXPECT_TRUE(n->close_store());
  follower.kill();
  leader->kill();
  EXPECT_EQ(exported(dir.path / "f.oskel"), exported(dir.path / "l.oskel"));
}

TEST(ClusterNodes, AFollowerWithAWrongKeyNeverReplicatesAndNoKeyIsShown) {
  TempDir dir;
  const std::string key = "the-right-key-161803";
  const std::string wrong = "the-wrong-key-141421";
  NodeProcess leader(dir.path / "l.oskel", ws(random_loopback()), key);
  NodeProcess stranger(dir.path / "s.oskel", ws(random_loopback()), wrong);
  ASSERT_TRUE(leader.start());
  ASSERT_TRUE(stranger.start());
  const std::vector<std::string> ids = {leader.instance_id(), stranger.instance_id()};
  know_each_other({&leader, &stranger}, ids);
  ASSERT_TRUE(leader.command("Q exec sp_lead()"));
  ASSERT_TRUE(stranger.command("Q exec sp_follow(" + ids[0] + ")"));
  ASSERT_TRUE(leader.command("I 1 50"));
  const std::string refused =
      "select value from sys_metrics where name = 'NET_INCOMING_NOT_ESTABLISHED_INVALID_KEY'";
  EXPECT_TRUE(eventually([&] { return leader.query_one(refused) != " 0"; }, 30s))
      << leader.query_one(refused);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(stranger.count(), " 0");
  leader.close_store();
  stranger.close_store();
  for (const std::string* out : {&leader.everything(), &stranger.everything()}) {
    EXPECT_EQ(out->find(key), std::string::npos);
    EXPECT_EQ(out->find(wrong), std::string::npos);
  }
}

TEST(ClusterNodes, FollowersConvergeOverTlsWithATestCertificate) {
  TempDir dir;
  const std::string leader_address = random_loopback();
  const std::string follower_address = random_loopback();
  auto host = [](const std::string& a) { return a.substr(0, a.find(':')); };
  const std::string d = dir.path.string();
  const std::string password = "pfx-secret-57721";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
      "/cert.pem -days 2 -subj /CN=oskel-test -addext 'subjectAltName=IP:" + host(leader_address) +
      ",IP:" + host(follower_address) + "' >/dev/null 2>&1 && openssl pkcs12 -export -out " + d +
      "/node.pfx -inkey " + d + "/key.pem -in " + d + "/cert.pem -passout pass:" + password +
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ::setenv("SSL_CERT_FILE", (d + "/cert.pem").c_str(), 1);
  const std::string key = "tls-key-662607";
  NodeProcess leader(dir.path / "l.oskel", "wss://" + leader_address, key, d + "/node.pfx",
                     password);
  NodeProcess follower(dir.path / "f.oskel", "wss://" + follower_address, key, d + "/node.pfx",
                       password);
  ASSERT_TRUE(leader.start()) << leader.everything();
  ASSERT_TRUE(follower.start()) << follower.everything();
  const std::vector<std::string> ids = {leader.instance_id(), follower.instance_id()};
  know_each_other({&leader, &follower}, ids);
  ASSERT_TRUE(leader.command("Q exec sp_lead()"));
  ASSERT_TRUE(follower.command("Q exec sp_follow(" + ids[0] + ")"));
  ASSERT_TRUE(leader.command("I 1 200"));
  EXPECT_TRUE(eventually([&] { return follower.count() == " 200"; })) << follower.count();
  ASSERT_TRUE(leader.command("I 2 20"));
  EXPECT_TRUE(eventually([&] { return follower.count() == " 220"; })) << follower.count();
  for (const std::string* out : {&leader.everything(), &follower.everything()}) {
    EXPECT_EQ(out->find(password), std::string::npos);
    EXPECT_EQ(out->find(key), std::string::npos);
  }
}

}  // namespace
