#pragma once

// "exec" and "exec partition": one-shot conversions of a procedure call into the row source of a
// query vertex (or into the partitioned execution of a procedure). The value holds the
// provider's state exactly once; its single conversion takes it out, and a second conversion of
// the same value stops with "attempt to convert multiple times". The conversion operations take
// the query compiler's types, so each provider's conversion type derives from these bases and
// adds its own operation; a procedure with no state of its own keeps only the marker.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {

// The once-only marker of a conversion.
class OneShotConversion {
 public:
  virtual ~OneShotConversion() = default;
  bool converted() const noexcept { return converted_; }

 protected:
  void mark_converted() {
    if (converted_) panic("attempt to convert multiple times");
    converted_ = true;
  }

 private:
  bool converted_ = false;
};

class ExecuteConversion : public OneShotConversion {};
class PartitionExecuteConversion : public OneShotConversion {};

struct ExecuteCapability {
  static constexpr std::string_view kLabel = "exec";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::execute::ExecuteCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<ExecuteConversion>;
};

struct PartitionExecuteCapability {
  static constexpr std::string_view kLabel = "exec partition";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::partition_execute::PartitionExecuteCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<PartitionExecuteConversion>;
};

}  // namespace oskel::runtime
