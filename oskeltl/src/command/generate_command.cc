/*
 * Fills an existing store with generated documents whose ids are spread evenly over a time range.
 * generate_command checks the times and opens the store; generate_into then alternates between
 * making a batch in memory and committing it, and finally coalesces the store. One
 * GeneratedDocuments serves the whole run, because it remembers between batches which generator is
 * next.
 */
#include "oskel/tl/command/generate_command.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <utility>

#include "oskel/json/validate.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/store_writer.h"
#include "oskel/tl/clef/clef_ingest.h"
#include "oskel/tl/generators/generators.h"
#include "oskel/tl/operation/store_location.h"
#include "oskel/tl/operation/store_open.h"
#include "oskel/value/functions/datetime.h"

namespace oskel::tl {

namespace {

// A double truncated toward zero into the signed 64-bit range, saturating; not-a-number is 0.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double but one past the largest signed value, hence `>=`; -2^63 itself
  // fits, hence `<` on the next line. Outside these bounds the cast would be undefined.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Appends the next batch of up to kGenerateBatchRecords documents from record `from` on to the
// empty `batch`; `total` grows by 16 bytes of id and the text's length per record. Each document
// is made in `scratch`, which keeps its capacity from one document to the next, and copied into
// a text of exactly its length.
Result<void> generate_batch(GeneratedDocuments& documents, std::uint64_t from, std::uint64_t count,
                            std::int64_t start, std::int64_t end, std::string& scratch,
                            std::vector<GeneratedRecord>& batch, std::uint64_t& total) {
  // `from` must be below `count`, or the unsigned subtraction would wrap. The last batch is cut to
  // what remains.
  const std::uint64_t n = std::min<std::uint64_t>(kGenerateBatchRecords, count - from);
  batch.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = from; i < from + n; ++i) {
    scratch.clear();
    OSKEL_TRY(documents.next(scratch));
    total += 16 + scratch.size();
    batch.push_back(GeneratedRecord{generated_record_id(i, count, start, end), scratch});
  }
  return {};
}

// Generates and writes batch after batch on the calling thread: a writer transaction holds one
// batch, and the next is made only once it is committed. Then the store coalesces what was
// written.
Result<void, UtilityError> generate_into(const runtime::NamespaceHandle& store,
                                         const std::string& object, std::int64_t start,
                                         std::int64_t end, std::uint64_t count, std::ostream& out,
                                         std::ostream& progress) {
  GeneratedDocuments documents(object);
  std::uint64_t total = 0;
  std::string scratch;
  std::vector<GeneratedRecord> batch;
  // With a count of zero no batch is made, but the store is still coalesced and 0 bytes are
  // reported.
  for (std::uint64_t from = 0; from < count;) {
    batch.clear();
    if (auto made = generate_batch(documents, from, count, start, end, scratch, batch, total);
        !made) {
      return fail(command_failed("generating", made.error()));
    }
    const std::uint64_t written = from + batch.size();
    const auto report = [&](std::size_t in_batch) {
      // `in_batch` starts again with each batch, so the records of the earlier ones are added.
      progress << from + in_batch << " of " << count << " records written\n";
      progress.flush();
    };
    // Batches committed before a failing one are not undone here.
    if (auto w = write_generated_batch(store, object, batch, report); !w) {
      return fail(command_failed("ingesting", w.error()));
    }
    // Advanced only after the write, because `report` captures `from` by reference.
    from = written;
  }
  progress << "coalescing\n";
  progress.flush();
  if (auto c = force_coalesce_all(store); !c)
    return fail(command_failed("coalescing store", c.error()));
  out << "done: wrote " << total << " bytes total (ids + payloads)\n";
  out.flush();
  return {};
}

}  // namespace

GeneratedDocuments::GeneratedDocuments(std::string_view object) {
  std::uint64_t seed = 0;
  for (GeneratorPartPtr& g : generators_) g = build_generator(seed, object);
  seed += kGeneratorSeedStep;
  // The remainder picks the generator that writes first; next() takes the others in turn from
  // there, with 0 following 2.
  current_ = static_cast<std::size_t>(seed % 3);
}

Result<void> GeneratedDocuments::next(std::string& text) {
  OSKEL_TRY(generators_[current_]->write(text));
  // Not reached when the write fails, so the same generator stays current.
  current_ = (current_ + 1) % 3;
  return {};
}

// Places record i at the fraction i/count of the range and puts the tick into the upper 64 bits,
// leaving the lower 64 zero. With start 100, end 200 and count 4, the ticks are 100, 125, 150 and
// 175. A count of zero must not get here.
u128 generated_record_id(std::uint64_t i, std::uint64_t count, std::int64_t start,
                         std::int64_t end) {
  const double offset = (static_cast<double>(i) / static_cast<double>(count)) *
                        (static_cast<double>(end) - static_cast<double>(start));
  // The unsigned sum wraps, which gives the right bits for negative offsets too: start 200, end
  // 100 and i = 1 of 4 yield -25 and so 175.
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(saturating_i64(offset));
  return u128(ticks) << 64;
}

Result<std::int64_t, UtilityError> datetime_text_to_ticks(std::string_view text) {
  const value::Value ticks = value::fn_kiv_datetime(value::Value::str_view(text, false));
  // A result that is no decimal, that to_i128 refuses or that lies outside the signed 64-bit range
  // ends in the one error below.
  if (ticks.is_decimal()) {
    auto whole = ticks.as_decimal().to_i128();
    if (whole && *whole >= std::numeric_limits<std::int64_t>::min() &&
        *whole <= std::numeric_limits<std::int64_t>::max()) {
      return static_cast<std::int64_t>(*whole);
    }
  }
  return fail(UtilityError::invalid_arg("`" + std::string(text) +
                                        "` is not a date-time in an accepted format"));
}

Result<void> write_generated_batch(const runtime::NamespaceHandle& store, std::string_view object,
                                   std::vector<GeneratedRecord>& batch,
                                   const std::function<void(std::size_t)>& written) {
  query::StoreWriter writer(store);
  std::size_t done = 0;
  for (GeneratedRecord& record : batch) {
    // Checked here because the write below is the one for text already validated.
    OSKEL_TRY(json::validate_ingested_json_object(record.text));
    const query::StoreWriter::Target target = OSKEL_TRY(writer.writer_for(object));
    OSKEL_TRY(target.operations.write_prevalidated(target.enlistments, record.text, record.id));
    // Swapping with a temporary gives the text's memory back at once, where clear() would keep its
    // capacity. The caller gets the batch back with its size unchanged but its texts empty.
    std::string().swap(record.text);
    // Reports come before the commit, so the records they count are not yet committed. An empty
    // function is skipped.
    if (++done % kGenerateProgressRecords == 0 && written) written(done);
  }
  OSKEL_TRY(writer.commit_enlistments());
  writer.set_completed();
  return {};
}

Result<void, UtilityError> generate_command(std::string path, std::string object, std::string start,
                                            std::string end, std::uint64_t count, std::ostream& out,
                                            std::ostream& progress) {
  // Both times are converted before the store is looked up, so a wrong one fails without opening
  // anything.
  const std::int64_t first = OSKEL_TRY(datetime_text_to_ticks(start));
  const std::int64_t last = OSKEL_TRY(datetime_text_to_ticks(end));
  const std::filesystem::path lock = OSKEL_TRY(resolve_existing_store(path));
  auto store = open_store_namespace(lock);
  if (!store) return fail(command_failed("opening store", store.error()));
  // Kept instead of returned at once, so that the store is closed and released after a failure as
  // well.
  Result<void, UtilityError> result =
      generate_into(*store, object, first, last, count, out, progress);
  assembly::StoreNamespace::close(*store);
  store->release();
  return result;
}

}  // namespace oskel::tl
