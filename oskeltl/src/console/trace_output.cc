/*
 * Prints an analysis result, a single object with an array of span events, as indented trees. The
 * events are first read into flat records; then each record without a known parent becomes a root,
 * whose tree is built recursively, rendered to text and written before the next root is looked at.
 * The root loop and the recursion share the records and mark each one they use as taken. The nodes
 * point into the event values, so they must not outlive the row.
 */
#include "oskel/tl/console/trace_output.h"

#include <cstdio>
#include <unordered_set>

#include "oskel/std/hex.h"
#include "oskel/tl/console/console_output_error.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/white_space.h"
#include "oskel/value/value/members.h"

namespace oskel::tl {

using value::Value;
using Kind = ConsoleOutputError::Kind;

namespace {

Error broken(Kind kind) { return ConsoleOutputError::error(kind); }

void write_text(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

const Value* member(const Value& object, std::string_view name) {
  return value::member_value(object.as_members(), name);
}

// A span id or parent id member: a string holding a hexadecimal number.
Result<std::uint64_t> span_id_of(const Value& v, Kind not_string) {
  if (!v.is_string()) return fail(broken(not_string));
  // Text that is no hexadecimal number, or one over 64 bits, gets a different error from a value
  // that is no string.
  std::optional<std::uint64_t> id = parse_hex_u64(v.as_str());
  if (!id) return fail(broken(Kind::SpanIdHex));
  return *id;
}

// A required or optional date-time member.
Result<value::Instant> timestamp_of(const Value& v, Kind not_string, Kind invalid) {
  if (!v.is_string()) return fail(broken(not_string));
  std::optional<value::Instant> t = value::parse_date_time(v.as_str());
  if (!t) return fail(broken(invalid));
  return *t;
}

bool is_reserved(std::string_view name) {
  return name == "@t" || name == "@m" || name == "@st" || name == "@mt" || name == "@tr" ||
         name == "@sp" || name == "@ps";
}

}  // namespace

Result<void> PrettyTraceOutput::row(std::span<const Value> values) {
  // The flag is set after the last tree is written, so a row that failed does not count as the
  // first one.
  if (done_) return fail(broken(Kind::SecondRow));
  if (values.size() != 1 || values[0].is_absent()) return fail(broken(Kind::AnalyzeSingleValue));
  const Value& result = values[0];
  if (!result.is_object()) return fail(broken(Kind::AnalyzeObject));
  const Value* events = member(result, "events");
  if (events == nullptr) return fail(broken(Kind::AnalyzeEventsKey));
  if (!events->is_array()) return fail(broken(Kind::AnalyzeEventsArray));

  std::vector<SpanRecord> records;
  std::unordered_set<std::uint64_t> ids;
  for (const Value& event : events->as_elements()) {
    if (!event.is_object()) return fail(broken(Kind::SpanEventObject));
    const Value* sp = member(event, "@sp");
    if (sp == nullptr) return fail(broken(Kind::MissingSpanId));
    SpanRecord record;
    record.span_id = OSKEL_TRY(span_id_of(*sp, Kind::SpanIdString));
    record.event = &event;
    if (const Value* ps = member(event, "@ps"); ps != nullptr) {
      record.parent_id = OSKEL_TRY(span_id_of(*ps, Kind::SpanParentString));
      // A parent id of zero is handled as if the member were missing.
      if (record.parent_id != 0) record.parent = SpanRecord::Parent::With;
    }
    // All ids are collected before a root is chosen, since a child event may stand before its
    // parent in the array.
    ids.insert(record.span_id);
    records.push_back(record);
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].parent == SpanRecord::Parent::Taken) continue;
    // A record waits for its parent only if that parent is among the events. With ids 1 and 2, a
    // record whose parent is 7 is printed as a root.
    if (records[i].parent == SpanRecord::Parent::With && ids.contains(records[i].parent_id))
      continue;
    records[i].parent = SpanRecord::Parent::Taken;
    SpanNode node = OSKEL_TRY(build_span_node(records, records[i].span_id, *records[i].event));
    std::string text;
    render_span_node(node, 0, text, colour_);
    text.push_back('\n');
    write_text(*out_, text);
  }
  done_ = true;
  return {};
}

// Builds the node for one event and, by recursion, everything below it. Each call scans all
// records for children, so the work grows with the square of the number of spans. The first bad
// timestamp or message ends the whole build with its error.
Result<SpanNode> build_span_node(std::vector<SpanRecord>& records, std::uint64_t span_id,
                                 const Value& event) {
  SpanNode node;
  node.span_id = span_id;
  const Value* t = member(event, "@t");
  if (t == nullptr) return fail(broken(Kind::MissingEndTimestamp));
  node.end = OSKEL_TRY(timestamp_of(*t, Kind::EndTimestampString, Kind::EndTimestampInvalid));
  // An event without a start time gets no duration, and the header line then leaves it out.
  if (const Value* st = member(event, "@st"); st != nullptr) {
    const value::Instant start =
        OSKEL_TRY(timestamp_of(*st, Kind::StartTimestampString, Kind::StartTimestampInvalid));
    // Seconds and nanoseconds are subtracted separately, so the second part can be negative: from
    // 10.2 s to 11.1 s gives 1 second and -100000000 nanoseconds. Widening to a signed type first
    // keeps that sign.
    node.duration = value::Duration::of(
        node.end.since_epoch.seconds - start.since_epoch.seconds,
        static_cast<std::int64_t>(node.end.since_epoch.nanos) - start.since_epoch.nanos);
  }
  const Value* message = member(event, "@m");
  // The second name is tried only when the first is missing; a first one that is not a string is
  // an error, not a reason to fall back.
  if (message == nullptr) message = member(event, "@mt");
  if (message == nullptr) return fail(broken(Kind::MissingSpanMessage));
  if (!message->is_string()) return fail(broken(Kind::SpanMessageString));
  node.message = message->as_str();
  for (const value::Member& m : event.as_members()) {
    // The reserved members are left out here, so they do not show up again as properties.
    if (!is_reserved(m.name.as_str())) node.properties.emplace_back(m.name.as_str(), &m.value);
  }
  // A record placed here is taken, so it is never placed twice: the recursion ends even when
  // span ids repeat.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].parent != SpanRecord::Parent::With || records[i].parent_id != span_id) continue;
    records[i].parent = SpanRecord::Parent::Taken;
    SpanNode child = OSKEL_TRY(build_span_node(records, records[i].span_id, *records[i].event));
    auto boxed = std::make_unique<SpanNode>(std::move(child));
    bool replaced = false;
    // Among siblings with the same span id the last one wins but takes the place of the first: ids
    // 5, 6, 5 leave two children, the later 5 and then 6. The replaced node goes with its whole
    // subtree, whose records stay taken.
    for (std::unique_ptr<SpanNode>& existing : node.children) {
      if (existing->span_id == boxed->span_id) {
        existing = std::move(boxed);
        replaced = true;
        break;
      }
    }
    if (!replaced) node.children.push_back(std::move(boxed));
  }
  return node;
}

void write_tree_prefix(std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) out.append("│");
}

void render_span_node(const SpanNode& node, std::size_t depth, std::string& out, bool colour) {
  // A root line has no prefix. At depth 1 the line starts with the branch sign alone, at depth 3
  // with two bars and then the branch sign.
  if (depth > 0) {
    write_tree_prefix(depth - 1, out);
    out.append("├");
  }
  Painted header;
  // Sixteen digits and the closing zero byte; the id 0x2a is padded to 000000000000002a.
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(node.span_id));
  header.push_styled(id, style::kKey);
  std::string written;
  header.write(written, colour);
  written.push_back(' ');
  Painted::styled(format_utc_timestamp(node.end), style::kPunctuation).write(written, colour);
  if (node.duration) {
    written.push_back(' ');
    Painted::styled(value::format_time_span(*node.duration), style::kNumber).write(written, colour);
  }
  written.append(": ");
  out.append(written);
  out.append(node.message);
  out.push_back('\n');

  // Measured without colour codes, so properties are indented alike with and without colour. The
  // message went straight to the output and does not count. An id, a 20-byte timestamp and no
  // duration give 16 + 1 + 20 + 2 = 39 spaces.
  const std::size_t indent = strip_escape_sequences(written).size();
  const std::string spaces(indent, ' ');
  for (const auto& [name, v] : node.properties) {
    write_tree_prefix(depth + 1, out);
    out.append(spaces);
    Painted property = Painted::styled(name, style::kPunctuation);
    // The name and value are joined before the split into lines, because a value may hold line
    // breaks of its own.
    std::string text = property.written(colour);
    text.append(": ");
    Painted painted_value;
    painted_value.push_value(*v);
    painted_value.write(text, colour);
    // Further lines of a multi-line property line up under its first line, without bars.
    std::size_t pos = 0;
    bool first = true;
    while (true) {
      const std::size_t nl = text.find('\n', pos);
      const std::string_view line = std::string_view(text).substr(
          pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!first) {
        out.push_back('\n');
        // A line with nothing visible gets no indent, which avoids trailing spaces, but its escape
        // sequences are still written below.
        if (!trim_white_space(strip_escape_sequences(line)).empty()) out.append(spaces);
      }
      out.append(line);
      first = false;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    out.push_back('\n');
  }
  for (const std::unique_ptr<SpanNode>& child : node.children) {
    render_span_node(*child, depth + 1, out, colour);
  }
}

// Accepts one leading plus sign and then at least one digit; an empty text or a lone plus gives no
// value.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    // The shift would push out the top four bits, so they must still be zero. Sixteen digits f
    // pass and a seventeenth digit fails, while leading zeros may be of any number.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(digit);
  }
  return v;
}

std::string format_utc_timestamp(value::Instant instant) {
  const value::CivilDateTime c = value::civil_at_offset(instant, 0);
  char buf[64];
  // The inner call writes the date and clock and returns their end, where the fraction is then
  // appended.
  char* end = value::write_exact_fraction(c.nanos, value::write_date_and_clock(c, buf));
  *end++ = 'Z';
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace oskel::tl
