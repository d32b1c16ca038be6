// The exported functions of liboskelc.so. Each body runs in the export frame (result.h).

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "oskel.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/oskel/query/compile_predicate.h"
#include "oskel/runtime/alloc.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/std/secret_wipe.h"
#include "oskel/value/expr/parser.h"
#include "c_errors.h"
#include "diagnostics_pipeline.h"
#include "diagnostics_settings.h"
#include "predicate_handle.h"
#include "query_cursor.h"
#include "result.h"
#include "store_handle.h"
#include "store_spans.h"
#include "thread_bound.h"
#include "writer_handle.h"

// C linkage keeps the function names unmangled for the host's binding, and default visibility
// keeps them in the library's symbol table even when the rest is built hidden.
#define OSKEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace c = oskel::c;
using c::argument_null;
using c::kOk;
using c::ResultKind;
using c::run_export;
using c::TestThreadBound;

// Gives the recorded result and its message in one call. The length is written before the buffer's
// size is compared, so a caller with too small a buffer learns what it needs: a 40-byte message
// and a buf_len of 16 give a length of 40, copy nothing and return BufferTooSmall.
OSKEL_EXPORT OskelResult oskel_last_result(uint8_t* message_buf, size_t buf_len,
                                           size_t* actual_message_len, OskelResult* result) {
  // Not framed: reading the last result must not replace it (except for its own null checks).
  if (message_buf == nullptr) return argument_null("message_buf").raw();
  if (actual_message_len == nullptr) return argument_null("actual_message_len").raw();
  if (result == nullptr) return argument_null("result").raw();

  const auto& slot = c::last_result_slot();
  // With nothing recorded yet, the caller reads result 0 and an empty message.
  if (!slot.has_value()) {
    *result = 0;
    *actual_message_len = 0;
    return kOk.raw();
  }
  *result = slot->result.raw();
  // A success, or a failure recorded without a message, gives length 0 whatever buf_len is, and
  // message_buf is left untouched.
  if (c::is_success(slot->result.kind) || !slot->message.has_value()) {
    *actual_message_len = 0;
    return kOk.raw();
  }
  const std::string& msg = *slot->message;
  *actual_message_len = msg.size();
  // The message is counted and copied without a terminating zero, so a buffer of exactly
  // msg.size() bytes is enough.
  if (buf_len < msg.size()) {
    // This reports the failure of the read itself; the result that was asked about is already in
    // *result.
    return c::OskelResult{ResultKind::BufferTooSmall, c::next_result_id()}.raw();
  }
  if (!msg.empty()) std::memcpy(message_buf, msg.data(), msg.size());
  return kOk.raw();
}

OSKEL_EXPORT OskelResult oskel_test_ok(void) {
  return run_export([] { return kOk; });
}

OSKEL_EXPORT OskelResult oskel_test_error(void) {
  // The return type is spelled out because the body hands back an error rather than a result code,
  // which takes the frame's error path.
  return run_export([]() -> oskel::Result<c::OskelResult> {
    return oskel::fail(c::CInterfaceError::test_error());
  });
}

OSKEL_EXPORT OskelResult oskel_test_panic(void) {
  // The body has no return statement, so without the declared type the lambda would be deduced to
  // return void.
  return run_export([]() -> c::OskelResult { oskel::panic("Explicitly panicking"); });
}

// The caller owns the box from here on and gives it back through oskel_test_drop_thread_bound.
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
    // The cast undoes the one made at allocation. The counter is then reached through checked(),
    // the same way in which cursors and writers reach their state.
    auto* box = reinterpret_cast<TestThreadBound*>(thread_bound);
    box->checked().count += 1;  // unsigned: wraps at 2^32
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_test_drop_thread_bound(OskelThreadBound* thread_bound) {
  return run_export([&] {
    if (thread_bound == nullptr) return argument_null("thread_bound");
    // Pairs with the create() of the allocating export; the pointer must not be used again
    // afterwards.
    TestThreadBound::destroy(reinterpret_cast<TestThreadBound*>(thread_bound));
    return kOk;
  });
}

// ---- stores ----------------------------------------------------------------------------------

using c::StoreHandle;

// Opens a store from a path and limits. The handle is written to *store as the last step, so a
// failing call leaves *store as it was. On success the caller owns the handle until
// oskel_store_close.
OSKEL_EXPORT OskelResult oskel_store_open(const uint8_t* path, size_t path_len,
                                          const OskelLimits* limits, OskelStore** store) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (path == nullptr) return argument_null("path");
    if (limits == nullptr) return argument_null("limits");
    if (store == nullptr) return argument_null("store");
    // Comes before the open, so tracking is already switched on while the store is being built.
    oskel::runtime::enable_memory_tracking();
    std::string_view text = OSKEL_TRY(c::decode_text(path, path_len));
    const auto options = c::store_options(*limits, text);
    // A failed open leaves the lambda here, before a handle has been allocated, so there is
    // nothing to clean up.
    oskel::runtime::NamespaceHandle ns = OSKEL_TRY(oskel::assembly::StoreNamespace::open(options));
    *store = c::to_c(new StoreHandle{std::move(ns)});
    return kOk;
  });
}

namespace {

// Overwrites the settings' key and password before their memory is released.
void wipe_secrets(oskel::assembly::ClusterSettings& settings) {
  // The overwrite has to come before clear() and reset(): once those have run, the old bytes can
  // no longer be reached through the settings.
  oskel::wipe_secret(settings.authentication_key);
  settings.authentication_key.clear();
  // The password is optional, and dereferencing it when absent would be undefined behaviour.
  if (settings.listen_pfx_password) {
    oskel::wipe_secret(*settings.listen_pfx_password);
    settings.listen_pfx_password.reset();
  }
}

}  // namespace

OSKEL_EXPORT OskelResult oskel_store_open_clustered(
    const uint8_t* path, size_t path_len, const OskelLimits* limits, uint64_t leader_job_delay_ms,
    const uint8_t* listen_endpoint, size_t listen_endpoint_len, const uint8_t* listen_pfx_path,
    size_t listen_pfx_path_len, const uint8_t* listen_pfx_password, size_t listen_pfx_password_len,
    const uint8_t* authentication_key, size_t authentication_key_len, OskelStore** store) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    // Every pointer must be non-null whatever its length, so a host passes an empty text as a
    // valid pointer with length 0.
    if (path == nullptr) return argument_null("path");
    if (limits == nullptr) return argument_null("limits");
    if (listen_endpoint == nullptr) return argument_null("listen_endpoint");
    if (listen_pfx_path == nullptr) return argument_null("listen_pfx_path");
    if (listen_pfx_password == nullptr) return argument_null("listen_pfx_password");
    if (authentication_key == nullptr) return argument_null("authentication_key");
    if (store == nullptr) return argument_null("store");
    oskel::runtime::enable_memory_tracking();
    c::ClusterArguments args;
    args.path = OSKEL_TRY(c::decode_text(path, path_len));
    args.listen_endpoint = OSKEL_TRY(c::decode_text(listen_endpoint, listen_endpoint_len));
    args.listen_pfx_path = OSKEL_TRY(c::decode_text(listen_pfx_path, listen_pfx_path_len));
    // The password's own bytes never reach a message: only the decoder's verdict does.
    args.listen_pfx_password =
        OSKEL_TRY(c::decode_text(listen_pfx_password, listen_pfx_password_len));
    // The key is taken as pointer and length without going through decode_text, so unlike the
    // texts around it, it may hold arbitrary bytes.
    args.authentication_key = {authentication_key, authentication_key_len};
    args.leader_job_delay_ms = leader_job_delay_ms;
    // Without a key the nodes could not tell a peer from anyone else who reaches the listener.
    if (authentication_key_len == 0) {
      // Returned as a finished result instead of through fail(), because the kind is chosen here
      // and not derived from an error. The texts are decoded first, so a bad path is reported
      // ahead of an empty key.
      return c::error_result(ResultKind::ArgumentOutOfRange,
                             "argument `authentication_key` was empty: a clustered store needs a "
                             "key to authenticate its peers.\n");
    }
    // The limits pass through the same store_options as in oskel_store_open; the cluster part is
    // added on top.
    auto options = c::store_options(*limits, args.path);
    options.cluster = c::cluster_settings(args);
    // store_options was given the path as well. It is dropped here, since the path already went to
    // cluster_settings with the other arguments.
    options.store_path.clear();
    // Kept as a Result and not unwrapped with OSKEL_TRY: an early return on failure would skip the
    // wipe below and leave the key and password in freed memory.
    oskel::Result<oskel::runtime::NamespaceHandle> opened =
        oskel::assembly::StoreNamespace::open(options);
    // The node keeps its own copy of the key for the transport; none stays in these options.
    wipe_secrets(*options.cluster);
    // Looked at only after the wipe, so success and failure both pass through it.
    if (!opened) return oskel::fail(std::move(opened).error());
    *store = c::to_c(new StoreHandle{std::move(*opened)});
    return kOk;
  });
}

// Ends the ownership that either open call gave. The pointer is invalid after this call even when
// it reports a failure, so a host must not retry the close.
OSKEL_EXPORT OskelResult oskel_store_close(OskelStore* store) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (store == nullptr) return argument_null("store");
    StoreHandle* handle = c::store_from(store);
    // The outcome is kept while the handle is taken down; returning at once on an error would leak
    // the handle.
    oskel::Result<void> closed = oskel::assembly::StoreNamespace::close(handle->ns);
    handle->ns.release();
    delete handle;
    // The store is closed and its handle gone either way; a part that did not close cleanly is
    // the call's failure.
    if (!closed) return oskel::fail(std::move(closed).error());
    return kOk;
  });
}

// ---- predicates and cancellation tokens -----------------------------------------------------

using c::PredicateHandle;
using c::TokenHandle;

// Compiles a filter text into a predicate the caller owns until oskel_predicate_release. A null
// store is refused all the same.
OSKEL_EXPORT OskelResult oskel_predicate_create(OskelStore* store, const uint8_t* text,
                                                size_t text_len, OskelPredicate** predicate) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (store == nullptr) return argument_null("store");
    if (text == nullptr) return argument_null("text");
    if (predicate == nullptr) return argument_null("predicate");
    // Decoding comes before the span is opened, so a text that does not decode never starts one.
    std::string_view filter = OSKEL_TRY(c::decode_text(text, text_len));
    // The store is not consulted: the same text gives the same predicate for every store.
    auto prepared = OSKEL_TRY(c::in_exported_store_span(
        "predicate {filter}", "filter", filter, [&](oskel::query::StoreSpan& span) {
          // A compile error travels out through the span helper to OSKEL_TRY, which returns it
          // before a handle is allocated; *predicate then stays unwritten.
          return oskel::query::compile_predicate_in_span(span, filter);
        }));
    *predicate = reinterpret_cast<OskelPredicate*>(new PredicateHandle(std::move(prepared)));
    return kOk;
  });
}

namespace {

// Shared body of the two test exports, run inside the frame of whichever called it. An absent id
// marks an anonymous document. *is_match is written only when the call gets as far as kOk, so it
// must not be read after a failure.
c::OskelResult test_predicate(OskelPredicate* predicate, std::optional<oskel::u128> id,
                              const uint8_t* value, size_t value_len, uint8_t* is_match) {
  if (predicate == nullptr) return argument_null("predicate");
  if (value == nullptr) return argument_null("value");
  if (is_match == nullptr) return argument_null("is_match");
  // A view over the caller's bytes: nothing is copied or run through decode_text here, unlike the
  // predicate's own text.
  std::string_view document(reinterpret_cast<const char*>(value), value_len);
  *is_match = c::predicate_from(predicate)->test(id, document);
  return kOk;
}

}  // namespace

OSKEL_EXPORT OskelResult oskel_predicate_test(OskelPredicate* predicate, OskelId id,
                                              const uint8_t* value, size_t value_len,
                                              uint8_t* is_match) {
  return run_export(
      [&] { return test_predicate(predicate, c::id_from(id), value, value_len, is_match); });
}

// Passes nullopt and not some reserved number, so no id value is taken away from the variant that
// has one.
OSKEL_EXPORT OskelResult oskel_predicate_test_anonymous(OskelPredicate* predicate,
                                                        const uint8_t* value, size_t value_len,
                                                        uint8_t* is_match) {
  return run_export(
      [&] { return test_predicate(predicate, std::nullopt, value, value_len, is_match); });
}

OSKEL_EXPORT OskelResult oskel_predicate_release(OskelPredicate* predicate) {
  return run_export([&] {
    if (predicate == nullptr) return argument_null("predicate");
    // The handle came from a plain new in oskel_predicate_create, so a plain delete matches it.
    delete c::predicate_from(predicate);
    return kOk;
  });
}

// The caller owns the token and passes it to oskel_query_begin, which requires one even for a
// query that will never be cancelled.
OSKEL_EXPORT OskelResult oskel_cancellationtoken_create(OskelCancellationToken** token) {
  return run_export([&] {
    if (token == nullptr) return argument_null("token");
    *token = reinterpret_cast<OskelCancellationToken*>(new TokenHandle{});
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_cancellationtoken_cancel(OskelCancellationToken* token) {
  return run_export([&] {
    if (token == nullptr) return argument_null("token");
    // Cancelling does not free the token; it still has to be released.
    c::token_from(token)->cancel();
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_cancellationtoken_release(OskelCancellationToken* token) {
  return run_export([&] {
    if (token == nullptr) return argument_null("token");
    // Releasing calls no cancel() of its own: a host that wants the query to stop must cancel
    // first.
    delete c::token_from(token);
    return kOk;
  });
}

// ---- query cursors --------------------------------------------------------------------------

using c::QueryCursor;

// Starts a query and wraps it in a cursor. The cursor is created only once the query is running,
// so on failure there is none to end and *cursor is untouched. After success the caller steps it
// with oskel_query_next and frees it with oskel_query_end.
OSKEL_EXPORT OskelResult oskel_query_begin(OskelStore* store, const uint8_t* text, size_t text_len,
                                           OskelCancellationToken* cancel, OskelQuery** cursor) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (store == nullptr) return argument_null("store");
    if (text == nullptr) return argument_null("text");
    if (cancel == nullptr) return argument_null("cancel");
    if (cursor == nullptr) return argument_null("cursor");
    std::string_view query = OSKEL_TRY(c::decode_text(text, text_len));
    oskel::query::RunningQuery running = OSKEL_TRY(c::in_exported_store_span(
        "begin {query}", "query", query, [&](oskel::query::StoreSpan& span) {
          // The query gets what for_query() yields at this moment, and the store's namespace is
          // passed both here and to the cursor created afterwards.
          return oskel::query::begin_query_in_span(span, c::store_from(store)->ns, query,
                                                   c::token_from(cancel)->for_query());
        }));
    *cursor = reinterpret_cast<OskelQuery*>(
        QueryCursor::create(std::move(running), c::store_from(store)->ns));
    return kOk;
  });
}

// Moves the cursor one row on. There are three outcomes: kOk with a row, kDone at the end, or an
// error. For a result of two rows the calls return kOk, kOk, kDone.
OSKEL_EXPORT OskelResult oskel_query_next(OskelQuery* cursor, const uint8_t** row_buf,
                                          size_t* row_len) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (cursor == nullptr) return argument_null("cursor");
    if (row_buf == nullptr) return argument_null("row_buf");
    if (row_len == nullptr) return argument_null("row_len");
    c::QueryCursorState& state = reinterpret_cast<QueryCursor*>(cursor)->checked();
    const bool row = OSKEL_TRY(state.next());
    // The two outputs are not written at the end, so they may still hold the previous row's
    // values; the caller has to test the result before reading them.
    if (!row) return c::kDone;
    // The row is lent, not copied: the pointer leads to the bytes of the cursor's current row. A
    // host must finish with them, or copy them, before it calls next again or ends the cursor.
    const std::string_view bytes = state.current.bytes();
    *row_buf = reinterpret_cast<const uint8_t*>(bytes.data());
    *row_len = bytes.size();
    return kOk;
  });
}

// Needs no earlier kDone: a host may end a cursor after reading only some of its rows. Row
// pointers obtained from it must not be used afterwards.
OSKEL_EXPORT OskelResult oskel_query_end(OskelQuery* cursor) {
  return run_export([&] {
    if (cursor == nullptr) return argument_null("cursor");
    QueryCursor::destroy(reinterpret_cast<QueryCursor*>(cursor));
    return kOk;
  });
}

// ---- writers --------------------------------------------------------------------------------

using c::WriterHandle;

namespace {
// Only undoes the cast made in oskel_write_begin and checks nothing, so callers test for null
// first and go through checked() for the state.
WriterHandle* writer_from(OskelWriter* w) { return reinterpret_cast<WriterHandle*>(w); }
}  // namespace

// Begins a writer's life: puts and removes follow, then a commit or an abort, and last
// oskel_write_end, which alone frees the handle.
OSKEL_EXPORT OskelResult oskel_write_begin(OskelStore* store, OskelWriter** writer) {
  return run_export([&] {
    if (store == nullptr) return argument_null("store");
    if (writer == nullptr) return argument_null("writer");
    *writer = reinterpret_cast<OskelWriter*>(WriterHandle::create(c::store_from(store)->ns));
    return kOk;
  });
}

// Writes one value and hands back its key. The signature carries no length for full_key, so the
// caller must provide room for the whole key beforehand.
OSKEL_EXPORT OskelResult oskel_write_put(OskelWriter* writer, const uint8_t* name, size_t name_len,
                                         OskelId id, const uint8_t* value, size_t value_len,
                                         uint8_t* full_key) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (writer == nullptr) return argument_null("writer");
    if (name == nullptr) return argument_null("name");
    if (value == nullptr) return argument_null("value");
    if (full_key == nullptr) return argument_null("full_key");
    // Access to the writer is checked before the name is decoded, so a problem with the writer is
    // met first.
    c::WriterState& state = writer_from(writer)->checked();
    std::string_view object = OSKEL_TRY(c::decode_text(name, name_len));
    // The value goes to the writer as the raw bytes given; only the name passes through
    // decode_text.
    std::string_view text(reinterpret_cast<const char*>(value), value_len);
    // Not unwrapped with OSKEL_TRY, because one of the possible errors needs a result kind of its
    // own.
    auto key = state.put(object, text, c::id_from(id));
    // An id outside the accepted range is the caller's argument at fault, so it is reported as
    // ArgumentOutOfRange with the error's own message. Any other error goes to the frame
    // unchanged.
    if (!key && c::CInterfaceError::is_id_out_of_range(key.error())) {
      return c::error_result(ResultKind::ArgumentOutOfRange, c::error_message(key.error()));
    }
    if (!key) return oskel::fail(std::move(key).error());
    // Reached only after a successful put, so full_key keeps its old content on failure.
    std::memcpy(full_key, key->data(), key->size());
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_write_remove(OskelWriter* writer, const uint8_t* name,
                                            size_t name_len, OskelId id) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (writer == nullptr) return argument_null("writer");
    if (name == nullptr) return argument_null("name");
    c::WriterState& state = writer_from(writer)->checked();
    std::string_view object = OSKEL_TRY(c::decode_text(name, name_len));
    // Only a failure is passed on; whatever else remove() might yield is not reported to the host.
    OSKEL_TRY(state.remove(object, c::id_from(id)));
    return kOk;
  });
}

// Commits but does not free: the handle stays allocated after success and failure alike, until
// oskel_write_end.
OSKEL_EXPORT OskelResult oskel_write_commit(OskelWriter* writer) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (writer == nullptr) return argument_null("writer");
    OSKEL_TRY(writer_from(writer)->checked().commit());
    return kOk;
  });
}

// Like the commit, this leaves the handle allocated, and oskel_write_end must still follow.
OSKEL_EXPORT OskelResult oskel_write_abort(OskelWriter* writer) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (writer == nullptr) return argument_null("writer");
    OSKEL_TRY(writer_from(writer)->checked().abort());
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_write_end(OskelWriter* writer) {
  return run_export([&] {
    if (writer == nullptr) return argument_null("writer");
    WriterHandle* handle = writer_from(writer);
    // Has to be read before destroy(), since the writer that knows the answer is freed with the
    // handle.
    const bool completed = handle->checked().writer.completed();
    // Freed in every case; what was neither committed nor aborted is discarded with it.
    WriterHandle::destroy(handle);
    // Begin, put and end without a commit or an abort arrives here and gives InternalError. The
    // handle is gone by then, so the call must not be repeated.
    if (!completed) return c::OskelResult{ResultKind::InternalError, c::next_result_id()};
    return kOk;
  });
}

// ---- diagnostics and process-wide settings ---------------------------------------------------

OSKEL_EXPORT OskelResult oskel_diagnostics_init(
    const uint8_t* otlp_endpoint, size_t otlp_endpoint_len, const uint8_t* otlp_protocol,
    size_t otlp_protocol_len, const uint8_t* otlp_headers, size_t otlp_headers_len,
    const uint8_t* otlp_resource_attributes, size_t otlp_resource_attributes_len,
    int32_t internal_diagnostics) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    // A host that wants no export passes a valid pointer with length 0; a null pointer is an
    // error, not a way to leave the endpoint out.
    if (otlp_endpoint == nullptr) return argument_null("otlp_endpoint");
    if (otlp_protocol == nullptr) return argument_null("otlp_protocol");
    if (otlp_headers == nullptr) return argument_null("otlp_headers");
    if (otlp_resource_attributes == nullptr) return argument_null("otlp_resource_attributes");
    // All four texts are decoded before anything is installed, so one that does not decode leaves
    // the diagnostics as they were.
    std::string_view endpoint = OSKEL_TRY(c::decode_text(otlp_endpoint, otlp_endpoint_len));
    std::string_view protocol = OSKEL_TRY(c::decode_text(otlp_protocol, otlp_protocol_len));
    std::string_view headers = OSKEL_TRY(c::decode_text(otlp_headers, otlp_headers_len));
    std::string_view attributes =
        OSKEL_TRY(c::decode_text(otlp_resource_attributes, otlp_resource_attributes_len));
    // Only the lowest byte counts: 1 and -1 switch internal diagnostics on, while 256 (0x100) has
    // a zero low byte and leaves them off.
    const bool internal = (static_cast<uint32_t>(internal_diagnostics) & 0xFFu) != 0;
    // Goes straight to standard error, ahead of the installation, so the line appears whatever
    // that returns.
    if (internal) std::fprintf(stderr, "oskel::diagnostics: internal diagnostics are enabled\n");
    // When install_diagnostics returns false, only the event is left out; the host still gets kOk.
    if (c::install_diagnostics(
            c::diagnostics_settings(endpoint, protocol, headers, attributes, internal))) {
      // Emitted after the installation, so that the new pipeline is there to receive it.
      c::emit_event(c::Severity::Debug, "oskel::diagnostics", "initialized diagnostics");
    }
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_diagnostics_flush(uint32_t timeout_seconds) {
  return run_export([&] {
    // Without an installed pipeline there is nothing to flush, and the call succeeds at once.
    if (c::DiagnosticsPipeline* p = c::installed_diagnostics()) {
      // The kOk that follows means the flush was asked for, not that every record reached the
      // collector within the timeout.
      p->flush(std::chrono::seconds(timeout_seconds));
    }
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_diagnostics_traceparent_set(const uint8_t* traceparent,
                                                           size_t traceparent_len) {
  return run_export([&]() -> oskel::Result<c::OskelResult> {
    if (traceparent == nullptr) return argument_null("traceparent");
    std::string_view text = OSKEL_TRY(c::decode_text(traceparent, traceparent_len));
    // A text that set_ambient_traceparent refuses becomes the call's error through OSKEL_TRY.
    OSKEL_TRY(c::set_ambient_traceparent(text));
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_diagnostics_traceparent_clear(void) {
  return run_export([] {
    oskel::runtime::ambient_traceparent::clear();
    return kOk;
  });
}

OSKEL_EXPORT OskelResult oskel_global_set_expression_nesting_limit(size_t limit) {
  return run_export([&] {
    // No range is checked here: any limit, 0 included, is passed on. The cast loses nothing where
    // size_t has at most 64 bits.
    oskel::expr::set_expression_nesting_limit(static_cast<uint64_t>(limit));
    return kOk;
  });
}
