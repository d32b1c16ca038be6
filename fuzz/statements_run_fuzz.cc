// Statement texts run through the C interface's cursor against a small store: a stream of a few
// hundred varied events, a document collection and a metric series. Every text either answers or
// fails with an error value, never a panic; a long one ends as a cancellation when the watchdog
// cancels its token, and a small working-set limit turns a big one into a refusal. A statement
// that may change the store (a delete, a procedure) is followed by a fresh copy of the store.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "c_interface.h"
#include "oskel.h"
#include "oskel/queries/uql/parse_query.h"

namespace {

using oskel::fuzz::bytes;
using oskel::fuzz::exec;
using oskel::fuzz::last_message;
using oskel::fuzz::setup_failed;

namespace fs = std::filesystem;

// 100-nanosecond ticks of 2024-05-01T00:00:00Z since 0001-01-01.
constexpr std::uint64_t kStart = 0x08dc696eeb3c8000ull;
constexpr std::uint64_t kSecond = 10'000'000;
constexpr int kEvents = 300;
constexpr int kDocuments = 40;
constexpr int kSamples = 120;
// Rows read from one statement; the rest are left unread (the cursor ends early).
constexpr int kMaxRows = 3000;
constexpr auto kWatchdog = std::chrono::milliseconds(300);

struct Fixture {
  fs::path dir;
  fs::path pristine;
  OskelStore* store = nullptr;

  std::string path() const { return (dir / "stem.oskel").string(); }

  void open() {
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = 2;
    limits.max_active_jobs = 2;
    limits.query_memory_budget = 24u << 20;
    const std::string p = path();
    if (oskel_store_open(bytes(p), p.size(), &limits, &store) != 0) setup_failed("open");
  }
  void close() {
    if (store != nullptr && oskel_store_close(store) != 0) setup_failed("close");
    store = nullptr;
  }
  // The store as it was built, in place of whatever a statement left.
  void reset() {
    close();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::copy(pristine, dir, fs::copy_options::recursive, ec);
    if (ec) setup_failed("copy");
    open();
  }
};

Fixture* g_fixture = nullptr;

void put_all(OskelStore* store, std::string_view name, int count,
             std::string (*text)(int, OskelId*)) {
  OskelWriter* w = nullptr;
  if (oskel_write_begin(store, &w) != 0) setup_failed("write_begin");
  for (int i = 0; i < count; ++i) {
    OskelId id{0, 0};
    const std::string value = text(i, &id);
    std::uint8_t key[16];
    if (oskel_write_put(w, bytes(name), name.size(), id, bytes(value), value.size(), key) != 0) {
      setup_failed("put");
    }
  }
  if (oskel_write_commit(w) != 0) setup_failed("commit");
  oskel_write_end(w);
}

std::string iso_time(std::uint64_t ticks) {
  const std::uint64_t unix_seconds = (ticks - 621'355'968'000'000'000ull) / kSecond;
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Events with levels, templates, numbers of both kinds, texts, booleans, nulls, arrays and
// nested objects, some members present only on some events.
std::string event(int i, OskelId* id) {
  const std::uint64_t t = kStart + static_cast<std::uint64_t>(i) * 7 * kSecond;
  *id = OskelId{0, t};
  static const char* const kLevels[] = {"Information", "Warning", "Error", "Debug"};
  std::string s = "{\"@t\":\"" + iso_time(t) + "\",\"@mt\":\"Request {n} from {user}\"";
  s += ",\"@l\":\"" + std::string(kLevels[i % 4]) + "\"";
  s += ",\"n\":" + std::to_string(i);
  s += ",\"user\":\"u" + std::to_string(i % 7) + "\"";
  s += ",\"ms\":" + std::to_string(i % 13) + "." + std::to_string(i % 10);
  s += ",\"ok\":" + std::string(i % 3 == 0 ? "true" : "false");
  if (i % 5 == 0) {
    s += ",\"tags\":[\"a\",\"b" + std::to_string(i % 4) + "\"," + std::to_string(i) + "]";
  }
  if (i % 4 == 1) {
    s += ",\"ctx\":{\"path\":\"/p/" + std::to_string(i % 6) +
         "\",\"code\":" + std::to_string(200 + (i % 5) * 100) + "}";
  }
  if (i % 9 == 0) s += ",\"maybe\":null";
  if (i % 11 == 0) s += ",\"@x\":\"boom " + std::to_string(i) + "\"";
  s += "}";
  return s;
}

std::string document(int i, OskelId* id) {
  *id = OskelId{static_cast<std::uint64_t>(i + 1), 0};
  std::string s = "{\"name\":\"d" + std::to_string(i) + "\",\"size\":" + std::to_string(i * 3);
  s += ",\"kind\":\"k" + std::to_string(i % 4) + "\"";
  if (i % 2 == 0) s += ",\"items\":[1,2," + std::to_string(i) + "]";
  if (i % 3 == 0) s += ",\"inner\":{\"x\":" + std::to_string(i) + ",\"y\":\"t\"}";
  s += "}";
  return s;
}

std::string sample(int i, OskelId* id) {
  const std::uint64_t t = kStart + static_cast<std::uint64_t>(i) * 60 * kSecond;
  *id = OskelId{0, t};
  return "{\"@d\":{\"m\":{\"kind\":\"gauge\",\"unit\":\"ms\",\"description\":\"latency\"}},"
         "\"m\":" +
         std::to_string((i * 37) % 1001 - 300) + ",\"k\":\"host" + std::to_string(i % 3) +
         "\",\"v\":" + std::to_string(i % 17) + "}";
}

void remove_fixture() {
  if (g_fixture == nullptr) return;
  g_fixture->close();
  std::error_code ec;
  fs::remove_all(g_fixture->dir.parent_path(), ec);
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    std::string tmpl = (fs::temp_directory_path() / "statements-run-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) setup_failed("mkdtemp");
    made->dir = fs::path(tmpl) / "store";
    made->pristine = fs::path(tmpl) / "pristine";
    fs::create_directories(made->dir);
    made->open();
    exec(made->store, "exec sp_create_document_collection('docs')");
    // Half of the events before a coalescing and half after, so that both the coalesced spans
    // and the ingest buffers are read.
    put_all(made->store, "stream", kEvents / 2, event);
    put_all(made->store, "series", kSamples, sample);
    exec(made->store, "exec sp_force_coalesce_all()");
    put_all(made->store, "stream", kEvents / 2,
            [](int i, OskelId* id) { return event(i + kEvents / 2, id); });
    put_all(made->store, "docs", kDocuments, document);
    made->close();
    std::error_code ec;
    fs::copy(made->dir, made->pristine, fs::copy_options::recursive, ec);
    if (ec) setup_failed("copy");
    made->open();
    g_fixture = made;
    std::atexit(remove_fixture);
    return made;
  }();
  return *f;
}

// Cancels the token once the statement has run for the watchdog's time.
class Watchdog {
 public:
  explicit Watchdog(OskelCancellationToken* token)
      : thread_([this, token] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, kWatchdog, [this] { return done_; })) {
            oskel_cancellationtoken_cancel(token);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A statement that may change the store: a delete or a procedure, also under explains.
bool may_write(std::string_view text) {
  auto statement = oskel::queries::parse_query(text);
  if (!statement) return false;
  const oskel::queries::Statement* s = &*statement;
  while (s->kind() == oskel::queries::Statement::Kind::Explain) {
    s = std::get<oskel::queries::ExplainStatement>(s->node).query.get();
  }
  return s->kind() == oskel::queries::Statement::Kind::Delete ||
         s->kind() == oskel::queries::Statement::Kind::Exec;
}

// An error value of any kind is an answer; a panic intercepted at the boundary is not.
void check_result(OskelResult r, const char* where) {
  if (OSKEL_RESULT_KIND(r) != OSKEL_PANIC) return;
  std::fprintf(stderr, "%s: %s\n", where, last_message().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OskelCancellationToken* token = nullptr;
  if (oskel_cancellationtoken_create(&token) != 0) std::abort();
  bool began = false;
  {
    Watchdog watchdog(token);
    OskelQuery* q = nullptr;
    const OskelResult r = oskel_query_begin(f.store, data, size, token, &q);
    check_result(r, "begin");
    if (r == 0) {
      began = true;
      for (int rows = 0; rows < kMaxRows; ++rows) {
        const std::uint8_t* row = nullptr;
        std::size_t len = 0;
        const OskelResult n = oskel_query_next(q, &row, &len);
        check_result(n, "next");
        if (n != 0) break;
      }
      check_result(oskel_query_end(q), "end");
    }
  }
  oskel_cancellationtoken_release(token);
  if (began && may_write(text)) f.reset();
  return 0;
}
