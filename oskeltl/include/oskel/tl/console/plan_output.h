#pragma once

// The outputs of explain statements, whose result is one row holding the plan text (a string).
// Each output takes exactly one such row in its life; any other row is an error of the run
// naming the broken expectation.
//
// - `PlainPlanOutput` writes the plan text unchanged.
// - `PrettyPlanOutput` writes the plan line by line, colouring the operator lines (those whose
//   first non-blank character is "(") as a whole, leading blanks included; without colours it
//   writes the plan text unchanged line by line.

#include <ostream>
#include <string>

#include "oskel/tl/console/query_output.h"

namespace oskel::tl {

class PlainPlanOutput final : public QueryOutput {
 public:
  explicit PlainPlanOutput(std::ostream& out) : out_(&out) {}
  void header(std::span<const std::string>) override {}
  Result<void> row(std::span<const value::Value> values) override;
  void finish() override {}

 private:
  std::ostream* out_;
  bool done_ = false;
};

class PrettyPlanOutput final : public QueryOutput {
 public:
  explicit PrettyPlanOutput(std::ostream& out, bool colour = true) : out_(&out), colour_(colour) {}
  void header(std::span<const std::string>) override {}
  Result<void> row(std::span<const value::Value> values) override;
  void finish() override {}

 private:
  std::ostream* out_;
  bool colour_;
  bool done_ = false;
};

}  // namespace oskel::tl
