#pragma once

// "update": the writer's operations on an object that stores JSON records.
//
// The operations take and return types of the query engine, which sits above this library: the
// value is an operations handle whose base is declared here; the engine's handle derives from it
// and adds the operations.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class WriteJsonRecordsOperations {
 public:
  virtual ~WriteJsonRecordsOperations() = default;
  // Three operations, each taking the writer's context: write one JSON record (text and 128-bit
  // id) after validating it; write one already validated; remove one record by id.
};

struct WriteJsonRecordsCapability {
  static constexpr std::string_view kLabel = "update";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::write_json_records::WriteJsonRecordsCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<WriteJsonRecordsOperations>;
};

}  // namespace oskel::runtime
