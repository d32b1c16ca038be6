#pragma once

// The output of explain analyze statements, whose result is one row holding the diagnostic
// events recorded while the statement ran: an object whose member `events` is an array of span
// events. The output takes exactly one such row in its life; any other row, or an event without
// the members a span needs, is an error of the run naming the broken expectation.
//
// The span events become trees of spans, each span under its parent (`@ps`); each tree is
// written with the span's id, end time, duration and message on one line and its properties
// below it. A span whose parent is not in the result is a root; spans whose parents form a
// cycle are written nowhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/tl/console/query_output.h"
#include "oskel/value/value/date_time.h"

namespace oskel::tl {

class PrettyTraceOutput final : public QueryOutput {
 public:
  explicit PrettyTraceOutput(std::ostream& out, bool colour = true) : out_(&out), colour_(colour) {}
  void header(std::span<const std::string>) override {}
  Result<void> row(std::span<const value::Value> values) override;
  void finish() override {}

 private:
  std::ostream* out_;
  bool colour_;
  bool done_ = false;
};

// One span event of an analyze result while the trees are built.
struct SpanRecord {
  enum class Parent : std::uint8_t { Without, With, Taken };
  Parent parent = Parent::Without;
  std::uint64_t parent_id = 0;
  std::uint64_t span_id = 0;
  const value::Value* event = nullptr;
};

// One span with its subtree.
struct SpanNode {
  std::optional<value::Duration> duration;  // end minus start, when the start is known
  std::string_view message;
  // Every member but the reserved ones, in the event's member order (by name).
  std::vector<std::pair<std::string_view, const value::Value*>> properties;
  // By span id, in the order the children were found; a later child with an id already
  // present replaces the earlier one.
  std::vector<std::unique_ptr<SpanNode>> children;
  std::uint64_t span_id = 0;
  value::Instant end;
};

// The node of the span `span_id` whose event is `event`, with its subtree; every record placed
// in it is marked taken.
Result<SpanNode> build_span_node(std::vector<SpanRecord>& records, std::uint64_t span_id,
                                 const value::Value& event);
// Appends the node and its subtree at `depth` (the root is 0), coloured unless `colour` is off.
void render_span_node(const SpanNode& node, std::size_t depth, std::string& out,
                      bool colour = true);
// Appends `n` vertical bars.
void write_tree_prefix(std::size_t n, std::string& out);

// An unsigned 64-bit number in hexadecimal: an optional "+", then at least one digit of either
// case; none for anything else or for a number beyond 2^64 - 1.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);
// "2024-01-02T03:04:05Z", with a fraction of 3, 6 or 9 digits when the nanoseconds need it.
std::string format_utc_timestamp(value::Instant instant);

}  // namespace oskel::tl
