// Statement texts through parsing and planning only, as a query start does before it runs
// anything, against a small store that has the stream, a document collection, the metric series
// and the system tables. Both steps may refuse a text only with an error value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "c_interface.h"
#include "oskel.h"
#include "oskel/json/utf8.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/std/panic.h"
#include "store_handle.h"

namespace {

using oskel::fuzz::bytes;
using oskel::fuzz::exec;
using oskel::fuzz::last_message;
using oskel::fuzz::setup_failed;

namespace fs = std::filesystem;

void put(OskelStore* store, std::string_view name, OskelId id, std::string_view value) {
  OskelWriter* w = nullptr;
  if (oskel_write_begin(store, &w) != 0) setup_failed("write_begin");
  std::uint8_t key[16];
  if (oskel_write_put(w, bytes(name), name.size(), id, bytes(value), value.size(), key) != 0) {
    setup_failed("put");
  }
  if (oskel_write_commit(w) != 0) setup_failed("commit");
  oskel_write_end(w);
}

struct Fixture {
  fs::path dir;
  OskelStore* store = nullptr;
};
Fixture* g_fixture = nullptr;

void remove_fixture() {
  if (g_fixture == nullptr) return;
  if (g_fixture->store != nullptr) oskel_store_close(g_fixture->store);
  std::error_code ec;
  fs::remove_all(g_fixture->dir, ec);
}

// Planning reads the objects' names, kinds and statistics, not their records: a few of each.
const oskel::runtime::NamespaceHandle& store_namespace() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    std::string tmpl = (fs::temp_directory_path() / "statements-parse-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) setup_failed("mkdtemp");
    made->dir = tmpl;
    const std::string path = (made->dir / "stem.oskel").string();
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = 2;
    limits.max_active_jobs = 2;
    if (oskel_store_open(bytes(path), path.size(), &limits, &made->store) != 0) {
      setup_failed("open");
    }
    exec(made->store, "exec sp_create_document_collection('docs')");
    // 2024-05-01T00:00:00Z and a minute later, in 100-nanosecond ticks.
    put(made->store, "stream", OskelId{0, 0x08dc696eeb3c8000ull},
        R"({"@t":"2024-05-01T00:00:00Z","@mt":"Hello {n}","n":1,"s":"a","o":{"x":[1,2]}})");
    put(made->store, "series", OskelId{0, 0x08dc696eeb3c8000ull + 600'000'000ull},
        R"({"@d":{"m":{"kind":"gauge","unit":"ms","description":"latency"}},"m":5,"k":"h"})");
    put(made->store, "docs", OskelId{1, 0}, R"({"name":"d","size":3,"items":[1,2]})");
    g_fixture = made;
    std::atexit(remove_fixture);
    return made;
  }();
  return oskel::c::store_from(f->store)->ns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const oskel::runtime::NamespaceHandle& ns = store_namespace();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every caller hands the parser checked UTF-8 (the C interface refuses anything else).
  if (oskel::json::validate_utf8(text)) return 0;
  try {
    auto statement = oskel::queries::parse_query(text);
    if (!statement) {
      // A refusal carries its message.
      (void)statement.error().to_error().full_message();
      return 0;
    }
    auto planned = oskel::queries::plan(std::move(*statement), ns);
    if (!planned) (void)planned.error().full_message();
  } catch (const oskel::Panic& p) {
    // A stop on a broken invariant is never the answer to a statement text.
    std::fprintf(stderr, "panic: %s\n", p.message().c_str());
    std::abort();
  }
  return 0;
}
