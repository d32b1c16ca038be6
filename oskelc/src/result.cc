/*
 * Keeps one last result per thread and turns whatever an export body does into a kind, an id and a
 * message there. A frame empties the slot, lets the body record an error through the helpers here,
 * then settles the slot and the returned value together on finish or panic. Ids, metric cells and
 * the latest panic text are shared by the whole process; the slot belongs to its thread and takes
 * no lock.
 */
#include "result.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "error_kinds.h"
#include "oskel/json/utf8.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::c {
namespace {

// Counts from 0, so the first id handed out equals the id of kOk and kDone.
std::atomic<uint32_t> g_next_id{0};
using runtime::MetricCell;

// The counters kept about results are the cells of the engine's catalogue, so that
// `sys_metrics` shows what the boundary counted.
struct AbiMetrics {
  MetricCell& panic = runtime::EngineMetrics::cell(runtime::EngineMetric::kAbiPanic);
  MetricCell& internal_error =
      runtime::EngineMetrics::cell(runtime::EngineMetric::kAbiInternalError);
  MetricCell& io_error = runtime::EngineMetrics::cell(runtime::EngineMetric::kAbiIoError);
};

AbiMetrics& metrics() {
  // Bound on the first call and not during static initialisation, whose order across source files
  // is unspecified.
  static AbiMetrics m;
  return m;
}

std::atomic<uint64_t> g_panic_events{0};
std::mutex g_last_event_mu;
std::string g_last_event_err;

// A plain pointer with constant initialisation has no destructor, so it can still be read and
// reset while the thread is ending.
constinit thread_local std::optional<LastResult>* t_slot = nullptr;

}  // namespace

std::string_view kind_name(ResultKind kind) {
  switch (kind) {
    case ResultKind::Ok: return "Ok";
    case ResultKind::Done: return "Done";
    case ResultKind::BufferTooSmall: return "BufferTooSmall";
    case ResultKind::OperationCanceled: return "OperationCanceled";
    case ResultKind::SyntaxError: return "SyntaxError";
    case ResultKind::ValidationError: return "ValidationError";
    case ResultKind::CapacityError: return "CapacityError";
    case ResultKind::ExhaustedError: return "ExhaustedError";
    case ResultKind::ArgumentNull: return "ArgumentNull";
    case ResultKind::InternalError: return "InternalError";
    case ResultKind::Panic: return "Panic";
    case ResultKind::IOError: return "IOError";
    case ResultKind::ArgumentOutOfRange: return "ArgumentOutOfRange";
    case ResultKind::InvalidOperation: return "InvalidOperation";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string_view default_message(ResultKind kind) {
  switch (kind) {
    case ResultKind::Ok:
    case ResultKind::Done: return {};
    case ResultKind::BufferTooSmall: return "a supplied buffer was too small";
    case ResultKind::OperationCanceled: return "the operation was canceled";
    case ResultKind::SyntaxError: return "the query syntax is incorrect";
    case ResultKind::ValidationError: return "the query logic is incorrect";
    case ResultKind::CapacityError: return "the query exceeded a runtime limit";
    case ResultKind::ExhaustedError: return "the storage engine is temporarily unavailable";
    case ResultKind::ArgumentNull: return "a required argument was null";
    case ResultKind::InternalError: return "an internal error occurred";
    case ResultKind::Panic: return "a panic occurred";
    case ResultKind::IOError: return "an IO error occurred";
    case ResultKind::ArgumentOutOfRange: return "an argument was out of range";
    case ResultKind::InvalidOperation: return "the operation is not valid in the current state";
  }
  return {};
}

std::string OskelResult::debug() const {
  return "OskelResult { kind: " + std::string(kind_name(kind)) + ", id: " + std::to_string(id) +
         " }";
}

uint32_t next_result_id() { return g_next_id.fetch_add(1, std::memory_order_seq_cst); }

namespace {

// The slot is freed by a thread-specific-data destructor rather than a C++ thread_local one: those
// run after every thread_local destructor, and again for a slot re-created by an export that a
// host's own key destructor calls while the thread ends.
void free_slot(void* p) {
  auto* slot = static_cast<std::optional<LastResult>*>(p);
  // Cleared before the delete, so that an export running later in the thread's shutdown allocates
  // a new slot instead of using freed memory.
  if (t_slot == slot) t_slot = nullptr;
  delete slot;
}

struct SlotKey {
  pthread_key_t key;
  bool created;
};

const SlotKey& slot_key() {
  // Without a key (the process ran out of them) slots still work but outlive their threads.
  static const SlotKey k = [] {
    SlotKey s{};
    s.created = pthread_key_create(&s.key, free_slot) == 0;
    return s;
  }();
  return k;
}

}  // namespace

std::optional<LastResult>& last_result_slot() {
  if (t_slot == nullptr) {
    const SlotKey& k = slot_key();
    auto* slot = new std::optional<LastResult>();
    if (k.created) pthread_setspecific(k.key, slot);
    t_slot = slot;
  }
  return *t_slot;
}

OskelResult argument_null(std::string_view name) {
  OskelResult r{ResultKind::ArgumentNull, next_result_id()};
  std::string msg = "argument `";
  msg += name;
  msg += "` was null.\n";
  last_result_slot() = LastResult{std::move(msg), r};
  return r;
}

OskelResult error_result(ResultKind kind, std::string message) {
  OskelResult r{kind, next_result_id()};
  // The text is stored as given, even when empty: frame_finish puts in the default only where the
  // message is absent.
  last_result_slot() = LastResult{std::move(message), r};
  return r;
}

std::string error_message(const Error& error) {
  std::string out = error.message();
  out += ".\n";
  if (error.has_cause()) {
    // Asks has_cause() before each further cause(), so the walk ends at the innermost error.
    for (Error e = error.cause();; e = e.cause()) {
      out += "   caused by: ";
      out += e.message();
      out += '\n';
      if (!e.has_cause()) break;
    }
  }
  return out;
}

ResultKind kind_for_error(const Error& error) { return kind_for_root(error.root()); }

OskelResult result_from_error(const Error& error) {
  ResultKind kind = kind_for_error(error);
  // Checked before an id is taken or the slot is written, so a refused kind records nothing here.
  if (is_success(kind)) {
    panic("attempted to return success code `" + OskelResult{kind, 0}.debug() + "` as an error");
  }
  OskelResult r{kind, next_result_id()};
  last_result_slot() = LastResult{error_message(error), r};
  return r;
}

Result<std::string_view> decode_text(const uint8_t* data, size_t len) {
  // A zero length is answered without looking at the pointer, so a null pointer with length 0 is
  // an empty text.
  if (len == 0) return std::string_view{};
  std::string_view text(reinterpret_cast<const char*>(data), len);
  if (auto bad = json::validate_utf8(text)) return fail(json::utf8_error_value(*bad));
  // The view still points into the host's bytes and is valid only as long as they are.
  return text;
}

AbiCounters abi_counters() {
  return {metrics().panic.load(), metrics().internal_error.load(), metrics().io_error.load()};
}

std::vector<runtime::MetricDescriptor> abi_metric_descriptors() {
  return {metrics().panic.describe(), metrics().internal_error.describe(),
          metrics().io_error.describe()};
}

uint64_t panic_events_emitted() { return g_panic_events.load(); }
std::string last_panic_event_err() {
  std::lock_guard lock(g_last_event_mu);
  return g_last_event_err;
}

namespace detail {

void frame_enter() { last_result_slot().reset(); }

// Runs after the body returned normally. A message the body recorded is kept, but the result
// beside it becomes the one actually returned, so the slot and the host's value agree. An error
// without a message gets its kind's default: a bare BufferTooSmall reads "a supplied buffer was
// too small", while a bare Ok stays without text.
OskelResult frame_finish(OskelResult returned) {
  auto& slot = last_result_slot();
  if (slot.has_value()) {
    slot->result = returned;
    if (!slot->message && !is_success(returned.kind)) {
      slot->message = std::string(default_message(returned.kind));
    }
  } else {
    LastResult lr{std::nullopt, returned};
    if (!is_success(returned.kind)) lr.message = std::string(default_message(returned.kind));
    slot = std::move(lr);
  }
  // Counted by the returned kind, so a body that recorded several errors on its way adds at most
  // one.
  if (returned.kind == ResultKind::InternalError) metrics().internal_error.increment();
  if (returned.kind == ResultKind::IOError) metrics().io_error.increment();
  return returned;
}

OskelResult frame_panic(const std::string* payload_text) {
  metrics().panic.increment();
  std::optional<std::string> text;
  // A payload "x" becomes "internal panic with 'x'"; a null payload leaves the text absent, and
  // only the event says "unknown panic".
  if (payload_text != nullptr) text = "internal panic with '" + *payload_text + "'";
  emit_panic_event(text ? *text : std::string("unknown panic"));
  {
    // Taken after the event was emitted, so the lock covers no more than the string assignment.
    std::lock_guard lock(g_last_event_mu);
    g_last_event_err = text ? *text : std::string("unknown panic");
  }
  g_panic_events.fetch_add(1);

  auto& slot = last_result_slot();
  if (slot.has_value()) {
    // A result recorded before the throw keeps its id and any message, and only its kind changes:
    // a SyntaxError with id 7 reaches the host as Panic with id 7.
    slot->result.kind = ResultKind::Panic;
    if (!slot->message && text) slot->message = *text;
  } else {
    slot = LastResult{text, OskelResult{ResultKind::Panic, next_result_id()}};
  }
  return slot->result;
}

}  // namespace detail
}  // namespace oskel::c
