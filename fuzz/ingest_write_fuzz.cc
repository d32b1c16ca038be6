// Documents from a host through the C interface's writer into a small store: the first byte picks
// the event stream, a document collection or the metric series (and the records' ids), each line
// of the rest is a document, all written in one transaction. A document the writer takes and
// commits is found by its id afterwards; one removed from the collection and committed is gone.
// Every refusal is an error value. The store is made afresh every few hundred inputs so that it
// stays small.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "oskel.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace {

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// 100-nanosecond ticks of 2024-05-01T00:00:00Z since 0001-01-01.
constexpr std::uint64_t kStart = 0x08dc696eeb3c8000ull;
constexpr std::uint64_t kSecond = 10'000'000;
constexpr int kInputsPerStore = 300;

std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string d;
  while (v != 0) {
    d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return d;
}

class FuzzStore {
 public:
  FuzzStore() {
    dir_ = (std::filesystem::temp_directory_path() /
            ("oskel-ingest-write-" + std::to_string(::getpid())))
               .string();
    open();
  }
  ~FuzzStore() {
    close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  OskelStore* store() {
    if (++inputs_ > kInputsPerStore) {
      close();
      open();
      inputs_ = 1;
    }
    return store_;
  }

  // The first column of the single row of `text`: its JSON text, or none for an error.
  std::string first_value(std::string_view text) {
    OskelCancellationToken* token = nullptr;
    if (oskel_cancellationtoken_create(&token) != 0) std::abort();
    OskelQuery* q = nullptr;
    const OskelResult r = oskel_query_begin(store_, bytes(text), text.size(), token, &q);
    oskel_cancellationtoken_release(token);
    if (r != 0) return "error";
    std::string out;
    for (;;) {
      const std::uint8_t* row = nullptr;
      std::size_t len = 0;
      const OskelResult next = oskel_query_next(q, &row, &len);
      if (OSKEL_RESULT_KIND(next) == OSKEL_DONE) break;
      if (next != 0) {
        out = "error";
        break;
      }
      if (len >= 5 && row[0] == 3) out.assign(reinterpret_cast<const char*>(row) + 5, len - 5);
    }
    oskel_query_end(q);
    return out;
  }

 private:
  void open() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    const std::string path = dir_ + "/stem.oskel";
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.memory_limit = 512ull << 20;
    limits.worker_threads = 2;
    if (oskel_store_open(bytes(path), path.size(), &limits, &store_) != 0) std::abort();
    if (first_value("exec sp_create_document_collection('docs')") == "error") std::abort();
  }

  void close() {
    if (oskel_store_close(store_) != 0) std::abort();
    store_ = nullptr;
  }

  std::string dir_;
  OskelStore* store_ = nullptr;
  int inputs_ = 0;
};

// The id of a record as a number: a stream's or a series' full key is little-endian, low half
// first.
unsigned __int128 key_id(const std::uint8_t* key) {
  unsigned __int128 v = 0;
  for (int i = 15; i >= 0; --i) v = v << 8 | key[i];
  return v;
}

// A JSON text as the engine writes its value; "unreadable" when it cannot be read.
std::string normal_form(std::string_view text) {
  auto value = oskel::value::parse_json_bytes(text);
  if (!value) return "unreadable";
  std::string out;
  oskel::value::write_json_value(*value, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzStore fuzz_store;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  // Documents hold no line feed (the writer refuses white space between their tokens), so one at
  // a line of the rest, up to kDocumentsPerInput of them, go into one transaction.
  constexpr std::size_t kDocumentsPerInput = 8;
  std::vector<std::string_view> documents;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (;;) {
    const std::size_t feed = rest.find('\n');
    documents.push_back(rest.substr(0, feed));
    if (feed == std::string_view::npos || documents.size() == kDocumentsPerInput) break;
    rest.remove_prefix(feed + 1);
  }
  static constexpr std::string_view kObjects[] = {"stream", "docs", "series"};
  const std::string_view object = kObjects[pick % 3];
  const bool collection = pick % 3 == 1;
  const bool remove = collection && (pick & 0x80) != 0;
  // Records of the stream and the series carry their time in the high half (in a minute of 2024, or
  // the first minute of year 1), the store fills the low half; documents of the collection keep the
  // id given, in either half, one id each.
  const std::uint64_t step = static_cast<std::uint64_t>(pick >> 2);
  const std::uint64_t high = ((pick & 0x40) != 0 ? 0 : kStart) + step * kSecond;
  const auto id_of = [&](std::size_t i) {
    return collection ? OskelId{step + 64 * i, (pick & 0x02) != 0 ? ~std::uint64_t{0} : 0}
                      : OskelId{0, high};
  };

  OskelStore* store = fuzz_store.store();
  OskelWriter* writer = nullptr;
  if (oskel_write_begin(store, &writer) != 0) std::abort();
  std::vector<unsigned __int128> records;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    std::uint8_t key[16] = {};
    const OskelId id = id_of(i);
    const OskelResult put = oskel_write_put(writer, bytes(object), object.size(), id,
                                            bytes(documents[i]), documents[i].size(), key);
    if (put != 0) {
      // What a refused write leaves of the transaction is not looked at: it is discarded.
      if (oskel_write_abort(writer) != 0) std::abort();
      if (oskel_write_end(writer) != 0) std::abort();
      return 0;
    }
    records.push_back(collection ? static_cast<unsigned __int128>(id.high) << 64 | id.low
                                 : key_id(key));
  }
  if (remove) {
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (oskel_write_remove(writer, bytes(object), object.size(), id_of(i)) != 0) std::abort();
    }
  }
  const OskelResult commit = oskel_write_commit(writer);
  if (oskel_write_end(writer) != 0) std::abort();
  // A refused commit (the store's limits, say) leaves nothing to look for.
  if (commit != 0) return 0;

  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string where =
        " from " + std::string(object) + " where id() = " + decimal(records[i]);
    const std::string count = fuzz_store.first_value("select count(*)" + where);
    if (count != (remove ? "0" : "1")) std::abort();
    if (remove) continue;
    // The document comes back as it was written, up to the writing of its values.
    if (normal_form(fuzz_store.first_value("select this()" + where)) != normal_form(documents[i])) {
      std::abort();
    }
  }
  return 0;
}
