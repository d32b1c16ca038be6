// The exported functions of liboskelc.so. Each body runs in the export frame (result.h).

#include <cstring>

#include "oskel.h"
#include "result.h"
#include "thread_bound.h"

#define OSKEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace c = oskel::c;
using c::argument_null;
using c::run_export;
using c::ResultKind;
using c::TestThreadBound;
using c::kOk;

OSKEL_EXPORT OskelResult oskel_last_result(uint8_t* message_buf, size_t buf_len,
                                           size_t* actual_message_len, OskelResult* result) {
  // Not framed: reading the last result must not replace it (except for its own null checks).
  if (message_buf == nullptr) return argument_null("message_buf").raw();
  if (actual_message_len == nullptr) return argument_null("actual_message_len").raw();
  if (result == nullptr) return argument_null("result").raw();

  const auto& slot = c::last_result_slot();
  if (!slot.has_value()) {
    *result = 0;
    *actual_message_len = 0;
    return kOk.raw();
  }
  *result = slot->result.raw();
  if (c::is_success(slot->result.kind) || !slot->message.has_value()) {
    *actual_message_len = 0;
    return kOk.raw();
  }
  const std::string& msg = *slot->message;
  *actual_message_len = msg.size();
  if (buf_len < msg.size()) {
    return c::OskelResult{ResultKind::BufferTooSmall, c::next_result_id()}.raw();
  }
  if (!msg.empty()) std::memcpy(message_buf, msg.data(), msg.size());
  return kOk.raw();
}

OSKEL_EXPORT OskelResult oskel_test_ok(void) {
  return run_export([] { return kOk; });
}

OSKEL_EXPORT OskelResult oskel_test_error(void) {
  return run_export([]() -> oskel::Result<c::OskelResult> {
    return oskel::fail(oskel::Error::generic("A test error"));
  });
}

OSKEL_EXPORT OskelResult oskel_test_panic(void) {
  return run_export([]() -> c::OskelResult { oskel::panic("Explicitly panicking"); });
}

OSKEL_EXPORT OskelResult oskel_test_alloc_thread_bound(OskelThreadBound** thread_bound) {
  return run_export([&] {
    if (thread_bound == nullptr) return argument_null("thread_bound");
    *thread_bound = reinterpret_cast<OskelThreadBound*>(TestThreadBound::create());
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_test_access_thread_bound(OskelThreadBound* thread_bound) {
  return run_export([&] {
    if (thread_bound == nullptr) return argument_null("thread_bound");
    auto* box = reinterpret_cast<TestThreadBound*>(thread_bound);
    box->checked().count += 1;  // unsigned: wraps at 2^32
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_test_drop_thread_bound(OskelThreadBound* thread_bound) {
  return run_export([&] {
    if (thread_bound == nullptr) return argument_null("thread_bound");
    TestThreadBound::destroy(reinterpret_cast<TestThreadBound*>(thread_bound));
    return kOk;
  });
}
