// Whole stores from disk: a small store is made once (stream events coalesced into a span with an
// index built over them, a document collection, a metric series), and each input damages one of
// its files in a fresh copy before the copy is opened through the C interface and queried. The
// open and every statement must end in an answer or an error value.
//
// Input: byte 0 picks the file, byte 1 the damage, the rest describes it:
//   mode 0: (offset u16, byte) patches; mode 1: a truncation to a length (u32);
//   mode 2: the rest as the file's whole new content;
//   mode 3: the checksummed fields of a key-value file (the metadata or a document collection;
//           the metadata when the file picked is neither) patched at (field, offset u16, byte) with
//           their checksums fixed up, so the damage reaches the checks behind them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "oskel.h"
#include "oskel/bytes/persistent/crc32c.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSecond = 10'000'000;
// 100-nanosecond ticks of 2024-05-01T00:00:00Z since 0001-01-01.
constexpr std::uint64_t kStart = 0x08dc696eeb3c8000ull;

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

OskelLimits limits() {
  OskelLimits l;
  std::memset(&l, 0, sizeof l);
  l.memory_limit = 512ull << 20;
  l.worker_threads = 2;
  l.max_active_jobs = 2;
  return l;
}

[[noreturn]] void setup_failed(const char* what) {
  std::fprintf(stderr, "stores_open_fuzz: %s failed\n", what);
  std::abort();
}

// A panic is the library's own fault, never the input's: it stops the run with its message.
[[noreturn]] void panicked() {
  std::uint8_t message[4096];
  std::size_t len = 0;
  OskelResult stored = 0;
  if (oskel_last_result(message, sizeof message, &len, &stored) != 0) len = 0;
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(len), reinterpret_cast<char*>(message));
  std::abort();
}

// With STORES_OPEN_FUZZ_LIST set, what failed is told on standard error.
void tell(std::string_view what) {
  if (std::getenv("STORES_OPEN_FUZZ_LIST") == nullptr) return;
  std::uint8_t message[4096];
  std::size_t len = 0;
  OskelResult stored = 0;
  if (oskel_last_result(message, sizeof message, &len, &stored) != 0) len = 0;
  std::fprintf(stderr, "%.*s: kind %u: %.*s\n", static_cast<int>(what.size()), what.data(),
               OSKEL_RESULT_KIND(stored), static_cast<int>(len), reinterpret_cast<char*>(message));
}

// Runs `text` to its end, reading every row; false when it fails anywhere.
bool run(OskelStore* store, std::string_view text) {
  OskelCancellationToken* token = nullptr;
  if (oskel_cancellationtoken_create(&token) != 0) return false;
  OskelQuery* q = nullptr;
  const OskelResult r = oskel_query_begin(store, bytes(text), text.size(), token, &q);
  if (OSKEL_RESULT_KIND(r) == OSKEL_PANIC) panicked();
  if (r != 0) tell(text);
  oskel_cancellationtoken_release(token);
  if (r != 0) return false;
  bool ok = true;
  for (int rows = 0; rows < 100000; ++rows) {
    const std::uint8_t* row = nullptr;
    std::size_t len = 0;
    const OskelResult n = oskel_query_next(q, &row, &len);
    if (OSKEL_RESULT_KIND(n) == OSKEL_DONE) break;
    if (OSKEL_RESULT_KIND(n) == OSKEL_PANIC) panicked();
    if (n != 0) {
      tell(text);
      ok = false;
      break;
    }
    // Every column of a row is an absent value or a length-prefixed text inside the row.
    std::size_t at = 0;
    while (at < len) {
      if (row[at] == 1) {
        at += 1;
      } else if (row[at] == 3 && len - at >= 5) {
        std::uint32_t n32 = 0;
        std::memcpy(&n32, row + at + 1, 4);
        if (len - at - 5 < n32) std::abort();
        at += 5 + n32;
      } else {
        std::abort();
      }
    }
  }
  oskel_query_end(q);
  return ok;
}

void put(OskelStore* store, std::string_view name, OskelId id, const std::string& value) {
  OskelWriter* w = nullptr;
  if (oskel_write_begin(store, &w) != 0) setup_failed("write_begin");
  std::uint8_t key[16];
  if (oskel_write_put(w, bytes(name), name.size(), id, bytes(value), value.size(), key) != 0)
    setup_failed("write_put");
  if (oskel_write_commit(w) != 0) setup_failed("write_commit");
  oskel_write_end(w);
}

struct Template {
  fs::path root;                // the folder that holds the template and the copies
  fs::path dir;                 // the template store's folder
  std::vector<fs::path> files;  // relative to dir, sorted
  // Per file, its checksummed fields: offsets of their length words, smallest first.
  std::vector<std::vector<std::size_t>> fields;
  std::size_t metadata = 0;
};

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// Every place in `b` that reads as a field (length, checksum of what follows, the bytes), the
// shorter first so that fixing them in this order fixes the fields that hold them last.
std::vector<std::size_t> find_fields(const std::vector<std::uint8_t>& b) {
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p + 8 <= b.size(); ++p) {
    const std::uint32_t len = load32(b.data() + p);
    if (len == 0 || b.size() - p - 8 < len) continue;
    if (oskel::bytes::crc32c(b.data() + p + 8, len) == load32(b.data() + p + 4)) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [&](std::size_t x, std::size_t y) {
    return load32(b.data() + x) < load32(b.data() + y);
  });
  return out;
}

// Opens the store in `dir`, runs a few cheap statements and closes it; how many of them answered
// (0 when the open failed).
int exercise(const fs::path& dir) {
  const std::string path = (dir / "stem.oskel").string();
  const OskelLimits l = limits();
  OskelStore* store = nullptr;
  const OskelResult r = oskel_store_open(bytes(path), path.size(), &l, &store);
  if (OSKEL_RESULT_KIND(r) == OSKEL_PANIC) panicked();
  if (r != 0) {
    tell("open");
    return 0;
  }
  int answered = 0;
  for (const std::string_view text :
       {"select count(*) from stream", "select sum(n), max(s), min(a) from stream",
        "select count(*) from stream where n = 7", "select id(), a, b from c",
        "select count(*), sum(m), min(m), max(m) from series", "select * from sys_files"}) {
    answered += run(store, text) ? 1 : 0;
  }
  if (oskel_store_close(store) != 0) std::abort();
  return answered;
}

Template make_template() {
  Template t;
  const fs::path base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // The fuzzer's driver may end the process without running exit handlers: each run's folder is
  // named by its process id, and those of runs that are gone are removed here.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("stores_open_fuzz_")) continue;
    const long pid = std::strtol(name.c_str() + 17, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      fs::remove_all(e.path(), ec);
  }
  t.root = base / ("stores_open_fuzz_" + std::to_string(getpid()));
  fs::remove_all(t.root, ec);
  t.dir = t.root / "template";
  fs::create_directories(t.dir);
  const std::string path = (t.dir / "stem.oskel").string();
  const OskelLimits l = limits();
  OskelStore* store = nullptr;
  if (oskel_store_open(bytes(path), path.size(), &l, &store) != 0) setup_failed("open");
  for (int i = 0; i < 300; ++i) {
    const std::string ev = "{\"n\":" + std::to_string(i) + ",\"a\":" + std::to_string(i % 7) +
                           ",\"s\":\"x" + std::to_string(i % 5) + "\"}";
    put(store, "stream", OskelId{0, kStart + static_cast<std::uint64_t>(i) * kSecond}, ev);
  }
  for (int i = 0; i < 40; ++i) {
    const std::string s =
        "{\"m\":" + std::to_string(i * 3 - 20) + ",\"k\":\"h" + std::to_string(i % 3) + "\"}";
    put(store, "series", OskelId{0, kStart + static_cast<std::uint64_t>(i) * 60 * kSecond}, s);
  }
  if (!run(store, "exec sp_force_coalesce_all()")) setup_failed("coalescing");
  if (!run(store, "exec sp_declare_index(26, 'stream', 'bitmap', 'true', 'n = 7')"))
    setup_failed("sp_declare_index");
  for (int i = 0; i < 20; ++i) (void)run(store, "exec sp_update_next_index()");
  if (!run(store, "exec sp_create_document_collection('c')")) setup_failed("collection");
  for (int i = 1; i <= 6; ++i) {
    const std::string text = "exec sp_set_document_collection_value('c', " + std::to_string(i) +
                             ", {a: " + std::to_string(i % 2) + ", b: 'v" + std::to_string(i) +
                             "'})";
    if (!run(store, text)) setup_failed("collection value");
  }
  if (oskel_store_close(store) != 0) setup_failed("close");
  for (const auto& e : fs::recursive_directory_iterator(t.dir)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), t.dir);
    t.files.push_back(rel);
  }
  // The names hold random parts: the files are ordered by kind and size so that an input picks
  // the same file in every run.
  std::sort(t.files.begin(), t.files.end(), [&](const fs::path& x, const fs::path& y) {
    const auto kx = std::pair(x.extension().string(), fs::file_size(t.dir / x));
    const auto ky = std::pair(y.extension().string(), fs::file_size(t.dir / y));
    return kx != ky ? kx < ky : x < y;
  });
  if (t.files.empty()) setup_failed("listing the files");
  for (std::size_t i = 0; i < t.files.size(); ++i) {
    const std::string ext = t.files[i].extension().string();
    const bool key_value = ext == ".metadata" || ext == ".docc";
    t.fields.push_back(key_value ? find_fields(read_all(t.dir / t.files[i]))
                                 : std::vector<std::size_t>{});
    if (ext == ".metadata") t.metadata = i;
  }
  if (std::getenv("STORES_OPEN_FUZZ_LIST") != nullptr) {
    for (std::size_t i = 0; i < t.files.size(); ++i)
      std::fprintf(stderr, "%zu %s %ju bytes, %zu fields\n", i, t.files[i].c_str(),
                   static_cast<std::uintmax_t>(fs::file_size(t.dir / t.files[i])),
                   t.fields[i].size());
  }
  // The copy of an undamaged store answers every statement.
  const fs::path check = t.root / "check";
  fs::copy(t.dir, check, fs::copy_options::recursive);
  if (exercise(check) != 6) setup_failed("reading the undamaged copy");
  fs::remove_all(check);
  return t;
}

Template& the_template() {
  static Template t = make_template();
  return t;
}

void remove_root() {
  std::error_code ec;
  fs::remove_all(the_template().root, ec);
}

void damage(const Template& t, const fs::path& copy, const std::uint8_t* data, std::size_t size) {
  std::size_t which = data[0] % t.files.size();
  const std::uint8_t mode = data[1] % 4;
  data += 2;
  size -= 2;
  if (mode == 3 && t.fields[which].empty()) which = t.metadata;
  const fs::path file = copy / t.files[which];
  const std::vector<std::size_t>& fields = t.fields[which];
  std::vector<std::uint8_t> b = read_all(file);
  switch (mode) {
    case 0:
      if (b.empty()) return;
      for (; size >= 3; data += 3, size -= 3) {
        const std::size_t at = (data[0] | (std::size_t{data[1]} << 8)) % b.size();
        b[at] = data[2];
      }
      break;
    case 1: {
      std::uint32_t n = 0;
      std::memcpy(&n, data, std::min<std::size_t>(size, 4));
      b.resize(std::min<std::size_t>(b.size(), n % (b.size() + 1)));
      break;
    }
    case 2: b.assign(data, data + size); break;
    case 3: {
      if (fields.empty()) return;
      for (; size >= 4; data += 4, size -= 4) {
        const std::size_t f = fields[data[0] % fields.size()];
        const std::uint32_t len = load32(b.data() + f);
        const std::size_t at = (data[1] | (std::size_t{data[2]} << 8)) % len;
        b[f + 8 + at] = data[3];
      }
      // Fixed up smallest first: a field holding another is fixed after it.
      for (const std::size_t f : fields) {
        const std::uint32_t crc = oskel::bytes::crc32c(b.data() + f + 8, load32(b.data() + f));
        std::memcpy(b.data() + f + 4, &crc, 4);
      }
      break;
    }
  }
  write_all(file, b.data(), b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Template& t = the_template();
  static bool registered = [] { return std::atexit(remove_root) == 0; }();
  (void)registered;
  const fs::path copy = t.root / "copy";
  std::error_code ec;
  fs::remove_all(copy, ec);
  fs::copy(t.dir, copy, fs::copy_options::recursive, ec);
  if (ec) setup_failed("copying the template");
  damage(t, copy, data, size);

  (void)exercise(copy);
  fs::remove_all(copy, ec);
  return 0;
}
