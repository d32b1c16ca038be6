#include "oskel/tl/clef/clef_ingest.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oskel/json/utf8.h"
#include "oskel/json/validate.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/oskel/query/store_writer.h"
#include "oskel/runtime/capabilities/execute.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/u128.h"
#include "oskel/tl/clef/clef_document.h"
#include "oskel/tl/clef/clef_error.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/console/statement_execution.h"

namespace oskel::tl {
namespace {

using Kind = ClefError::Kind;

constexpr std::string_view kCoalesceProcedure = "sp_force_coalesce_all";
constexpr std::int64_t kCoalesceWindowSeconds = 86'400;

// Lines of a file through one fixed buffer.
class LineReader {
 public:
  explicit LineReader(platform::File& file) : file_(file), buffer_(kClefReadBufferBytes) {}

  // Appends the next line, its line feed included, to `line`; the bytes consumed (0 at the end).
  Result<std::size_t> read_line(std::string& line) {
    std::size_t consumed = 0;
    for (;;) {
      if (start_ == end_) {
        start_ = 0;
        end_ = OSKEL_TRY(file_.read(std::span<std::byte>(buffer_)));
        if (end_ == 0) return consumed;
      }
      const char* const first = reinterpret_cast<const char*>(buffer_.data()) + start_;
      const std::size_t available = end_ - start_;
      const void* feed = std::memchr(first, '\n', available);
      const std::size_t take =
          feed == nullptr ? available
                          : static_cast<std::size_t>(static_cast<const char*>(feed) - first) + 1;
      line.append(first, take);
      start_ += take;
      consumed += take;
      if (feed != nullptr) return consumed;
    }
  }

 private:
  platform::File& file_;
  std::vector<std::byte> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// What the statement "exec sp_force_coalesce_all()" runs: the store's procedure, called through
// its exec conversion with no arguments and run to its end on this thread, its rows dropped.
Result<void> force_coalesce_all(const runtime::NamespaceHandle& store) {
  const runtime::ObjectId id = OSKEL_TRY(store->resolve_name(kCoalesceProcedure));
  auto conversion = OSKEL_TRY(store->take_by_id<runtime::ExecuteCapability>(id));
  auto* exec = dynamic_cast<procedures::ProcedureExecuteConversion*>(conversion.get());
  if (exec == nullptr) {
    return fail(ClefProcedureError::not_a_storage_procedure(kCoalesceProcedure));
  }
  auto stream = exec->convert(runtime::RuntimeExecutionContext::standalone(),
                              runtime::TaskDescriptor{}, {}, std::nullopt);
  IngestResultSink sink;
  return stream->run_to_completion(sink);
}

Result<void> coalesce(const ClefCoalesce& run) {
  if (auto r = run(); !r) {
    return fail(ClefError::context(Kind::Coalescing, std::move(r).error()));
  }
  return {};
}

// The ingestion of one line's event; failures are "ingesting CLEF". A payload copied from a line
// in the stored form is valid stored JSON by construction (UTF-8, the grammar, an object, no
// white space, no exponent), so only the others are checked.
Result<void> write_event(query::StoreWriter& writer, std::string_view object,
                         const StoredEvent& event, bool stored_form) {
  if (!stored_form) OSKEL_TRY(json::validate_ingested_json_object(event.payload));
  const query::StoreWriter::Target target = OSKEL_TRY(writer.writer_for(object));
  const u128 key = (u128(event.ticks) << 64) | event.pass_through;
  OSKEL_TRY(target.operations.write_prevalidated(target.enlistments, event.payload, key));
  return {};
}

}  // namespace

Result<void> ingest_clef_file(const runtime::NamespaceHandle& store, std::string_view object,
                              const std::filesystem::path& input, std::ostream& progress) {
  return ingest_clef_file(store, object, input, progress,
                          [&store]() { return force_coalesce_all(store); });
}

Result<void> ingest_clef_file(const runtime::NamespaceHandle& store, std::string_view object,
                              const std::filesystem::path& input, std::ostream& progress,
                              const ClefCoalesce& coalesce_store) {
  auto opened = platform::File::open(input, platform::OpenMode::kRead);
  if (!opened) return fail(ClefError::context(Kind::OpeningFile, std::move(opened).error()));
  platform::File file = std::move(*opened);
  auto size = file.size();
  if (!size) return fail(ClefError::context(Kind::ReadingFileMetadata, std::move(size).error()));
  const double file_size = static_cast<double>(*size);

  LineReader reader(file);
  std::string line;
  StoredEvent event;
  std::vector<StoredFormMember> members;
  std::uint64_t consumed = 0;
  double next_mark = 1;
  // Ticks of the first event since the last coalescing and of the latest event.
  std::optional<std::uint64_t> window_start;
  std::optional<std::uint64_t> last;

  for (;;) {
    query::StoreWriter writer(store);
    std::size_t handled = 0;
    while (handled < kClefIngestBatchLines) {
      line.clear();
      auto read = reader.read_line(line);
      if (!read) return fail(ClefError::context(Kind::ReadingLine, std::move(read).error()));
      if (*read == 0) break;
      if (!json::is_valid_utf8(line)) {
        return fail(ClefError::context(Kind::ReadingLine, ClefError::error(Kind::InvalidUtf8)));
      }
      std::string_view text = line;
      if (text.ends_with('\n')) text.remove_suffix(1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      // Most lines need no value tree: their members are copied into the payload as they are.
      const bool stored_form =
          OSKEL_TRY(StoredEvent::from_stored_form_line(text, 0, event, members));
      if (!stored_form) {
        auto document = ClefMinusDocument::parse(text);
        if (!document) {
          return fail(ClefError::context(Kind::DeserializingEvent, std::move(document).error()));
        }
        event = OSKEL_TRY(StoredEvent::from_clef(*document, 0));
      }
      if (!window_start) window_start = event.ticks;
      last = event.ticks;
      if (auto written = write_event(writer, object, event, stored_form); !written) {
        return fail(ClefError::context(Kind::Ingesting, std::move(written).error()));
      }
      consumed += *read;
      ++handled;
    }
    if (auto committed = writer.enlistments().commit_enlistments(); !committed) {
      return fail(ClefError::context(Kind::Ingesting, std::move(committed).error()));
    }
    writer.set_completed();

    if (window_start && last) {
      // Whole seconds, truncated toward zero: events going backwards never reach a day.
      const i128 seconds = (i128(*last) - i128(*window_start)) / i128(value::kTicksPerSecond);
      if (seconds >= kCoalesceWindowSeconds) {
        OSKEL_TRY(coalesce(coalesce_store));
        window_start = last;
      }
    }

    // An empty file gives no number, so nothing is printed.
    const double percent = static_cast<double>(consumed) / file_size * 100.0;
    if (percent >= next_mark) {
      char text[32];
      const int n = std::snprintf(text, sizeof text, "%.0f%%\n", percent);
      progress.write(text, n);
      progress.flush();
      next_mark = std::floor(percent) + 1;
    }

    if (handled < kClefIngestBatchLines) return coalesce(coalesce_store);
  }
}

Result<void> ingest_clef_into_store(const std::filesystem::path& lockfile, std::string_view object,
                                    const std::filesystem::path& input, std::ostream& progress) {
  assembly::StoreNamespaceOptions options;
  options.store_path = lockfile;
  auto store = assembly::StoreNamespace::open(options);
  if (!store) return fail(ClefError::context(Kind::OpeningStore, std::move(store).error()));
  Result<void> ingested = ingest_clef_file(*store, object, input, progress);
  assembly::StoreNamespace::close(*store);
  store->release();
  return ingested;
}

}  // namespace oskel::tl
