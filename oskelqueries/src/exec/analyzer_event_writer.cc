/*
 * Runs an inner query for its side effects, throws its rows away, and turns the diagnostic events
 * captured meanwhile into a single row. That row holds one object whose "events" member is an
 * array with one object per event. LocalAnalyzerEventWriter does this once, guarded by done_, and
 * reads the analyzer buffer only after the inner stream has completed. AnalyzerBindingStream wraps
 * each call to its inner stream in with_analyzer_buffer, using the buffer it holds. The free
 * functions in between convert timestamps, property values and whole events into document values.
 */
#include "oskel/queries/exec/analyzer_event_writer.h"

#include <chrono>
#include <vector>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/std/decimal_text.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/value/date_time.h"
#include "oskel/value/value/members.h"

namespace oskel::queries {

namespace {

// Drops every row.
class DiscardSink final : public value::RowSink {
 public:
  Result<value::RowAnswer> push_row(std::span<const value::Value>) override {
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
};

Error missing_buffer() { return ExecutionError::missing_analyzer_buffer().to_error(); }

value::Value text(const std::string& s) { return value::Value::string(s); }

std::string level_name(runtime::DiagnosticLevel l) {
  switch (l) {
    case runtime::DiagnosticLevel::Debug: return "Debug";
    case runtime::DiagnosticLevel::Info: return "Information";
    case runtime::DiagnosticLevel::Warn: return "Warning";
    case runtime::DiagnosticLevel::Error: return "Error";
  }
  // Reached only by a value outside the enumerators above, which is then reported as
  // informational.
  return "Information";
}

// Fills the text from the right, four bits at a time, so short values keep their leading zeros:
// 0x2a with 4 digits gives "002a". Bits beyond the requested digits are dropped.
std::string hex_digits(u128 v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[static_cast<unsigned>(v & 0xf)];
    v >>= 4;
  }
  return out;
}

// Text that is not valid JSON gives absent rather than an error. The result is made owned because
// callers pass temporaries such as std::to_string(n), which are gone once the call ends.
value::Value parsed(std::string_view json) {
  Result<value::Value> v = value::parse_json_bytes(json);
  if (!v) return value::Value::absent();
  return v->to_owned();
}

}  // namespace

std::string analyzer_timestamp_text(const runtime::DiagnosticTimestamp& t) {
  using namespace std::chrono;
  // Rounds towards the earlier day, which plain integer division would not do for times before
  // 1970. For -1 second the day is -1 and in_day is 86399, giving 23:59:59 on 31 December 1969.
  // Without this, in_day could be negative and the unsigned casts below would wrap.
  const std::int64_t day = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  const std::int64_t in_day = t.seconds - day * 86400;
  const year_month_day ymd{sys_days{days{day}}};
  value::CivilDateTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<std::uint32_t>(in_day / 3600);
  c.minute = static_cast<std::uint32_t>(in_day / 60 % 60);
  c.second = static_cast<std::uint32_t>(in_day % 60);
  char buf[48];
  char* end = value::write_date_and_clock(c, buf);
  *end++ = '.';
  // The fraction is padded to nine digits, so 5 nanoseconds reads ".000000005" and not ".5".
  end = format_padded_u64(t.nanoseconds, 9, end);
  *end++ = 'Z';
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

namespace {

// Visitor over the alternatives of a diagnostic value. Integers and records go through the JSON
// reader; alternatives without an overload of their own fall to the template and become text.
struct ToDocument {
  value::Value operator()(std::monostate) const { return value::Value::null(); }
  value::Value operator()(bool b) const { return value::Value::boolean(b); }
  value::Value operator()(std::int64_t n) const { return parsed(std::to_string(n)); }
  value::Value operator()(std::uint64_t n) const { return parsed(std::to_string(n)); }
  value::Value operator()(const std::string& s) const { return text(s); }
  value::Value operator()(const runtime::DiagnosticRecord& r) const { return parsed(r.json); }
  template <class T>
  value::Value operator()(const T& other) const {
    return text(runtime::diagnostic_value_text(runtime::DiagnosticValue(other)));
  }
};

}  // namespace

value::Value document_value_of(const runtime::DiagnosticValue& v) {
  // Doubles go by their text form into the JSON reader, so that they become numbers.
  if (const auto* d = std::get_if<double>(&v)) return parsed(runtime::diagnostic_value_text(*d));
  // A double has already returned above; through the visitor it would land in the template and
  // come out as a string.
  return std::visit(ToDocument{}, v);
}

// Builds one event object. Keys starting with "@" carry the event's own fields, and a few
// well-known property names are mapped onto such keys, while other properties keep their names. An
// event without an extent gets neither "@t" nor "@st".
value::Value analyzer_event_object(const runtime::CapturedEvent& event) {
  value::MemberList members(event.properties.size() + 4);
  if (event.extent) {
    members.insert_static("@t", text(analyzer_timestamp_text(event.extent->end)));
    // "@t" is the end of the extent, so a start time is added only when the extent spans a range.
    if (event.extent->range) {
      members.insert_static("@st", text(analyzer_timestamp_text(event.extent->start)));
    }
  }
  members.insert_static("@m", text(event.rendered_message()));
  for (const runtime::DiagnosticProperty& p : event.properties) {
    const std::string& name = p.name;
    if (name == "lvl") {
      // When the value cannot be read as a level, its plain text is kept instead. The trace and
      // span ids below fall back in the same way.
      const auto level = runtime::diagnostic_value_level(p.value);
      members.insert_static(
          "@l", text(level ? level_name(*level) : runtime::diagnostic_value_text(p.value)));
    } else if (name == "err") {
      members.insert_static("@x", text(runtime::diagnostic_value_text(p.value)));
    } else if (name == "trace_id") {
      const auto id = runtime::diagnostic_value_trace_id(p.value);
      members.insert_static(
          "@tr", text(id ? hex_digits(*id, 32) : runtime::diagnostic_value_text(p.value)));
    } else if (name == "span_id" || name == "span_parent") {
      // Span ids are written with 16 hex digits and trace ids with 32, leading zeros included.
      const auto id = runtime::diagnostic_value_span_id(p.value);
      members.insert_static(
          name == "span_id" ? "@sp" : "@ps",
          text(id ? hex_digits(*id, 16) : runtime::diagnostic_value_text(p.value)));
    } else if (name == "evt_kind" || name == "span_name") {
      continue;
    } else {
      value::Value v = document_value_of(p.value);
      // Absent arises when a number or record did not parse, for example a double whose text is
      // not JSON. Null keeps the property visible in the output.
      if (v.is_absent()) v = value::Value::null();
      // The keys above are string literals, which live as long as the program. This name belongs
      // to the event, so it goes in through insert_copy.
      members.insert_copy(name, std::move(v));
    }
  }
  return members.into_value();
}

value::Value analyzer_events_value(const std::vector<runtime::CapturedEvent>& events) {
  std::vector<value::Value> objects;
  objects.reserve(events.size());
  for (const runtime::CapturedEvent& e : events) objects.push_back(analyzer_event_object(e));
  value::MemberList top(1);
  top.insert_static("events", value::Value::array(std::move(objects)));
  return top.into_value();
}

// Set before any work, done_ also covers failure: if the inner stream or the buffer lookup fails,
// a later step reports Finished instead of running the query again.
Result<value::RowAnswer> LocalAnalyzerEventWriter::run(value::RowSink& sink) {
  done_ = true;
  DiscardSink discard;
  OSKEL_TRY(inner_->run_to_completion(discard));
  // The lookup has to follow run_to_completion, since events of the inner execution are still
  // being captured until then.
  std::shared_ptr<runtime::LocalAnalyzerBuffer> buffer = runtime::current_local_analyzer_buffer();
  if (!buffer) return fail(missing_buffer());
  std::vector<runtime::CapturedEvent> events = buffer->take_all();
  // Lets go of this reference to the buffer before the events are converted and the row is handed
  // on.
  buffer.reset();
  // The span passed to the sink points at this local, so the row is valid only during push_row.
  const value::Value row = analyzer_events_value(events);
  return sink.push_row(std::span<const value::Value>(&row, 1));
}

// The first call does all the work and emits the row; unless the sink answers Stop, Finished comes
// only from the second call.
Result<value::StreamStep> LocalAnalyzerEventWriter::run_step(value::RowSink& sink) {
  if (done_) return value::StreamStep::Finished;
  const value::RowAnswer answer = OSKEL_TRY(run(sink));
  return answer == value::RowAnswer::Stop ? value::StreamStep::Finished
                                          : value::StreamStep::Continue;
}

Result<void> LocalAnalyzerEventWriter::run_to_completion(value::RowSink& sink) {
  if (done_) return {};
  OSKEL_TRY(run(sink));
  return {};
}

Result<value::StreamStep> AnalyzerBindingStream::run_step(value::RowSink& sink) {
  return with_analyzer_buffer(buffer_, [&] { return inner_->run_step(sink); });
}

Result<void> AnalyzerBindingStream::run_to_completion(value::RowSink& sink) {
  return with_analyzer_buffer(buffer_, [&] { return inner_->run_to_completion(sink); });
}

}  // namespace oskel::queries
