#pragma once

// "update": the writer's operations on an object that stores JSON records.
//
// Each operation takes the writer's transaction (the enlistment map the object enlists its store
// transaction in at its first write; see write_transaction.h) and one record: its 128-bit id and,
// for a write, its JSON text. A write answers the 16-byte key the record was stored under.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::runtime {

class WriteJsonRecordsOperations {
 public:
  virtual ~WriteJsonRecordsOperations() = default;
  // Checks the text first (an object, no exponential numbers, no internal whitespace), then
  // writes it as `write_prevalidated` does.
  virtual Result<std::array<std::uint8_t, 16>> write_validating(WriteTransaction& transaction,
                                                                std::string_view text, u128 id) = 0;
  // Writes a record whose text the caller has already checked.
  virtual Result<std::array<std::uint8_t, 16>> write_prevalidated(WriteTransaction& transaction,
                                                                  std::string_view text,
                                                                  u128 id) = 0;
  // Removes the record with the id.
  virtual Result<void> remove(WriteTransaction& transaction, u128 id) = 0;
};

struct WriteJsonRecordsCapability {
  static constexpr std::string_view kLabel = "update";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::write_json_records::WriteJsonRecordsCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<WriteJsonRecordsOperations>;
};

}  // namespace oskel::runtime
