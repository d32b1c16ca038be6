#pragma once

// The migrations run at every open of an existing store: ten named steps, each looking for its
// own old data (records under an older key prefix or in an older version, a missing entry) and
// doing nothing when there is none. A step that changes something commits all of it in one
// batch, so it is applied completely or not at all, and a reopen after a failure repeats only
// the steps whose old data is still there.

#include <array>
#include <string_view>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kMigrationDomain{"migration", ErrorCategory::kInternal};

class MigrationError : public TableError<MigrationError> {
 public:
  enum class Kind : int { MetadataUpdateFailed, IO, CorruptValue };
  static constexpr const ErrorDomain& kDomain = kMigrationDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"MetadataUpdateFailed", "metadata update for migration `{name}` failed", {"name", "source"}},
      {"IO", "I/O for migration `{name}` failed", {"name", "source"}},
      {"CorruptValue", "corrupted metadata value in migration `{name}`", {"name", "source"}},
  };
  MigrationError(Kind k, std::string_view name, Error source)
      : TableError(k, {std::string(name), source}, source) {}
  std::string name() const { return value_or<std::string>(0); }

 private:
  friend TableError;
};

struct MetadataMigration {
  std::string_view name;
  Result<void> (*run)(Metadata& md, const StoreFiles& files);
};

// The steps in the order recovery runs them.
std::span<const MetadataMigration> metadata_migrations();
// Runs every step in order and stops at the first failure (a MigrationError value).
Result<void> run_metadata_migrations(Metadata& md, const StoreFiles& files);

Result<void> migrate_stable_span_physical_range(Metadata& md, const StoreFiles& files);
Result<void> migrate_ingest_buf_order_modification_date(Metadata& md, const StoreFiles& files);
Result<void> migrate_initial_sequence_number(Metadata& md, const StoreFiles& files);
Result<void> migrate_backup(Metadata& md, const StoreFiles& files);
Result<void> migrate_clean_v1_meta(Metadata& md, const StoreFiles& files);
Result<void> migrate_stream_buf_write_head(Metadata& md, const StoreFiles& files);
Result<void> migrate_series_buf_write_head(Metadata& md, const StoreFiles& files);
Result<void> migrate_stream_buf_sequence_recover_min(Metadata& md, const StoreFiles& files);
Result<void> migrate_series_buf_sequence_recover_min(Metadata& md, const StoreFiles& files);
Result<void> migrate_stream_span_sequence_recover_max(Metadata& md, const StoreFiles& files);

}  // namespace oskel::bytes
