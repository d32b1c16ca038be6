#pragma once

// The plain row form for scripts: each row on its own line, its values' compact JSON texts
// separated by ", ", an absent value leaving an empty place between two separators. No escape
// sequences; each row is written as soon as it arrives.

#include <ostream>

#include "oskel/tl/console/query_output.h"

namespace oskel::tl {

class PlainOutput final : public QueryOutput {
 public:
  explicit PlainOutput(std::ostream& out) : out_(&out) {}

  void header(std::span<const std::string>) override {}
  Result<void> row(std::span<const value::Value> values) override;
  void finish() override {}

 private:
  std::ostream* out_;
  std::string line_;
};

}  // namespace oskel::tl
