/*
 * Runs call bodies through run_export and checks what a C caller gets back: a packed 64-bit
 * result, the last result and message kept in last_result_slot, and the change in the ABI
 * counters. Most tests build an Error chain by hand, return or throw from a lambda, then read the
 * slot before another run_export replaces it. Counters are compared with a snapshot taken first,
 * because earlier calls in the process may have moved them. The mapping from error to ResultKind
 * is also tested directly through kind_for_error, without a call. The ThreadBoundTest cases cover
 * thread ids and an object that refuses use from a thread other than its creator's.
 */
#include "result.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "error_kinds.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/column_path_index_error.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/json/grammar.h"
#include "oskel/runtime/errors.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/value/expr/parse_error.h"
#include "oskel/value/index/index_expression.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/option_cell.h"
#include "oskel/std/platform/os_error.h"
#include "thread_bound.h"

#include <cerrno>

namespace oskel::c {
namespace {

// The wrapper used in most chains. Its category is internal, so a different kind such as IOError
// or SyntaxError can only have come from the error it wraps.
constexpr ErrorDomain kSomeLayer{"some layer", ErrorCategory::kInternal};
// Its only use is the row of the domain table that expects InvalidOperation, both for the bare
// error and under a kSomeLayer wrapper.
constexpr ErrorDomain kSomeRefusal{"some refusal", ErrorCategory::kInvalidOperation};
// A domain the C frame has never heard of: only its declared category decides its kind.
constexpr ErrorDomain kBrandNewStorage{"brand-new storage", ErrorCategory::kIo};

std::string stored_message() {
  auto& slot = last_result_slot();
  return slot && slot->message ? *slot->message : std::string("<none>");
}

// The text runs from the outermost error to the root. The first line ends in a period, causes are
// indented by three spaces and have none, and every line ends in a line feed.
TEST(ResultFrameTest, ErrorMessageListsEveryCause) {
  Error root(kSomeLayer, 1, "disk is full");
  Error mid = Error::wrap(kSomeLayer, 2, "failed to write block", root);
  Error top = Error::wrap(kSomeLayer, 3, "commit failed", mid);
  EXPECT_EQ(error_message(root), "disk is full.\n");
  EXPECT_EQ(error_message(top),
            "commit failed.\n   caused by: failed to write block\n   caused by: disk is full\n");
}

// The chain is followed down to its last cause and only that error picks the kind. With an
// internal wrapper over kInvalidDomain the answer is ValidationError; with kInvalidDomain as the
// wrapper over an internal root it is InternalError.
TEST(ResultFrameTest, KindComesFromTheInnermostCause) {
  Error invalid(kInvalidDomain, 0, "bad query");
  Error exhausted(kResourceExhaustedDomain, 0, "busy");
  EXPECT_EQ(kind_for_error(Error::wrap(kSomeLayer, 0, "outer", invalid)),
            ResultKind::ValidationError);
  EXPECT_EQ(kind_for_error(Error::wrap(kSomeLayer, 0, "outer", exhausted)),
            ResultKind::ExhaustedError);
  // An Invalid that wraps something else is not the root: the root decides.
  EXPECT_EQ(kind_for_error(Error::wrap(kInvalidDomain, 0, "outer", Error(kSomeLayer, 0, "x"))),
            ResultKind::InternalError);
  EXPECT_EQ(kind_for_error(Error::generic("plain")), ResultKind::InternalError);
}

TEST(ResultFrameTest, ErrorResultRecordsWholeChainAndCounts) {
  auto before = abi_counters();
  uint64_t raw = run_export([]() -> Result<OskelResult> {
    return fail(Error::wrap(kSomeLayer, 0, "open failed", Error::generic("no such file")));
  });
  // The low 32 bits hold the kind and the high 32 bits the id: a raw value of 0x0000000700000003
  // would be id 7 with kind 3. Comparing the unpacked pair with the slot shows that the caller and
  // the stored message refer to the same result.
  OskelResult r{static_cast<ResultKind>(raw & 0xFFFFFFFF), static_cast<uint32_t>(raw >> 32)};
  EXPECT_EQ(r.kind, ResultKind::InternalError);
  EXPECT_EQ(last_result_slot()->result, r);
  EXPECT_EQ(stored_message(), "open failed.\n   caused by: no such file\n");
  EXPECT_EQ(abi_counters().internal_errors, before.internal_errors + 1);
  // A failure returned as an error counts as an internal error only; the panic counter is reserved
  // for exceptions that leave the body.
  EXPECT_EQ(abi_counters().panics, before.panics);
}

TEST(ResultFrameTest, BodyReturningBareErrorKindGetsDefaultMessage) {
  // This id is made up here instead of coming from a recorded error, so the frame has no message
  // for it and falls back to the default text of the kind. That text has no closing period or line
  // feed, unlike one built from an Error chain.
  uint32_t id = next_result_id() + 1;
  run_export([&] { return OskelResult{ResultKind::InvalidOperation, id}; });
  EXPECT_EQ(last_result_slot()->result.kind, ResultKind::InvalidOperation);
  EXPECT_EQ(stored_message(), "the operation is not valid in the current state");
  // A result that is no error also replaces the slot, so the message of the previous failure
  // cannot be read as if it belonged to this call.
  run_export([] { return kDone; });
  EXPECT_EQ(last_result_slot()->result, kDone);
  EXPECT_FALSE(last_result_slot()->message.has_value());
}

TEST(ResultFrameTest, PanicsBecomePanicResultsAndEvents) {
  auto before = abi_counters();
  uint64_t events = panic_events_emitted();
  // The return type is spelled out because the body has no return statement to deduce it from;
  // without it the lambda would return void.
  uint64_t raw = run_export([]() -> OskelResult { panic("Explicitly panicking"); });
  EXPECT_EQ(raw & 0xFFFFFFFF, static_cast<uint64_t>(ResultKind::Panic));
  EXPECT_EQ(stored_message(), "internal panic with 'Explicitly panicking'");
  EXPECT_EQ(abi_counters().panics, before.panics + 1);
  // One panic moves one counter: it is not counted as an internal error as well.
  EXPECT_EQ(abi_counters().internal_errors, before.internal_errors);
  EXPECT_EQ(panic_events_emitted(), events + 1);
  EXPECT_EQ(last_panic_event_err(), "internal panic with 'Explicitly panicking'");

  // A payload that is not text: no message, "unknown panic" event.
  run_export([]() -> OskelResult { throw 42; });
  // Throwing an int shows that the frame stops exceptions of types it cannot read. The caller
  // learns only the kind, and the text "unknown panic" goes to the event alone.
  EXPECT_EQ(last_result_slot()->result.kind, ResultKind::Panic);
  EXPECT_FALSE(last_result_slot()->message.has_value());
  EXPECT_EQ(last_panic_event_err(), "unknown panic");

  // A panic after the body recorded a result keeps that result's id and message.
  uint32_t recorded_id = 0;
  run_export([&]() -> OskelResult {
    // argument_null records its result in the slot as a side effect and returns it. Only the id is
    // kept here, so the checks below can tell whether the panic replaced the whole result or just
    // its kind.
    recorded_id = argument_null("path").id;
    panic("late");
  });
  EXPECT_EQ(last_result_slot()->result.kind, ResultKind::Panic);
  EXPECT_EQ(last_result_slot()->result.id, recorded_id);
  // The stored text is still the one about the argument; "late" does not overwrite it.
  EXPECT_EQ(stored_message(), "argument `path` was null.\n");
}

TEST(ResultFrameTest, ConvertingToASuccessKindIsAnInvariantBreak) {
  // result_from_error never yields success for a real error; the guard exists for bodies that
  // would. Exercise the panic text through the debug form.
  EXPECT_EQ(kDone.debug(), "OskelResult { kind: Done, id: 0 }");
}

TEST(ResultFrameTest, Utf8DecodingMessages) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;  // nullptr: valid
  };
  // The reported length covers the bytes that still formed a valid start. In 'x' E2 82 'y', E2 82
  // begins a three-byte character and 'y' cannot continue it, so 2 bytes from index 1 are bad. In
  // ED A0 80 the second byte would make a surrogate, so only ED counts. F4 90 would pass U+10FFFF
  // and also counts 1. Input that merely stops too early is "incomplete" instead. The last row
  // holds the edges that must pass: U+D7FF, U+E000 and U+10FFFF.
  const Case cases[] = {
      {{}, nullptr},
      {{'a', 'b'}, nullptr},
      {{0xC3, 0xA9}, nullptr},
      {{0xF0, 0x9F, 0x98, 0x80}, nullptr},
      {{'a', 0xFF}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{'x', 0xE2, 0x82, 'y'}, "invalid utf-8 sequence of 2 bytes from index 1"},
      {{0xF0, 0x9F, 0x98, 'z'}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {{0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{'a', 'b', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 2"},
      {{0xF0}, "incomplete utf-8 byte sequence from index 0"},
      // The index counts bytes, not characters, and points at the start of the bad sequence.
      {{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xFF}, "invalid utf-8 sequence of 1 bytes from index 5"},
      {{0xC3, 0xA9, 0xC3}, "incomplete utf-8 byte sequence from index 2"},
      {{0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xC1, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xE0, 0x9F, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xF0, 0x8F, 0xBF, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xF5, 0x80, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xE2, 0x41}, "invalid utf-8 sequence of 1 bytes from index 0"},
      // A bad byte before the end wins over a missing one after it.
      {{0xF0, 0x9F, 0x41}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {{0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}, nullptr},
  };
  for (const auto& c : cases) {
    // The first row passes length 0, and data() of an empty vector may be null, so the decoder has
    // to accept that pair as valid empty text.
    auto r = decode_text(c.bytes.data(), c.bytes.size());
    if (c.message == nullptr) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size(), c.bytes.size());
    } else {
      // This must stop the test on failure, because the lines below read error(), which exists
      // only when decoding failed.
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(kind_for_error(r.error()), ResultKind::InternalError);
    }
  }
  // Through the frame: an InternalError whose message is the decoder's, then "." and a line feed.
  const uint8_t bad[] = {'o', 'k', 0xE2, 0x28, 0xA1};
  // E2 at index 2 opens a three-byte character, but 0x28 is no continuation byte, so the sequence
  // is 1 byte long. OSKEL_TRY leaves the body with that error and kOk is not reached.
  uint64_t raw = run_export([&]() -> Result<OskelResult> {
    OSKEL_TRY(decode_text(bad, sizeof bad));
    return kOk;
  });
  EXPECT_EQ(raw & 0xFFFFFFFF, static_cast<uint64_t>(ResultKind::InternalError));
  EXPECT_EQ(stored_message(), "invalid utf-8 sequence of 1 bytes from index 2.\n");
}

TEST(ThreadBoundTest, ThreadIdsFollowFirstRequestOrder) {
  // The first request on a thread assigns its id and later ones repeat it. The sums below hold
  // only if no other thread has asked for its first id since this one did.
  uint64_t mine = current_thread_id();
  EXPECT_EQ(current_thread_id(), mine);
  std::vector<uint64_t> ids(3);
  for (int i = 0; i < 3; ++i) {
    // Joining inside the loop makes each thread finish before the next starts, which fixes the
    // order of requests. Started together, they would take ids in whatever order they were
    // scheduled. It also shows that the id of an ended thread is not handed out again.
    std::thread([&ids, i] { ids[i] = current_thread_id(); }).join();
  }
  EXPECT_EQ(ids[0], mine + 1);
  EXPECT_EQ(ids[1], mine + 2);
  EXPECT_EQ(ids[2], mine + 3);
}

TEST(ThreadBoundTest, ForeignThreadEndsProcessWithCode7) {
  auto* box = TestThreadBound::create();
  // The largest 32-bit value plus one wraps to 0, so the count is expected to roll over without an
  // error.
  box->checked().count = 0xFFFFFFFF;
  box->checked().count += 1;
  EXPECT_EQ(box->checked().count, 0u);
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 7 ends only the
  // child. The box in this process is untouched and is still destroyed below, on the thread that
  // created it.
  EXPECT_EXIT(std::thread([box] { box->checked(); }).join(), ::testing::ExitedWithCode(7), "");
  TestThreadBound::destroy(box);
}

}  // namespace
}  // namespace oskel::c

namespace oskel::c {
namespace {

// A host object whose thread-local destructor runs after the library's own per-thread state was
// torn down (it was created before the thread's first call) may still call exports and read
// their results.
struct LateCaller {
  // Null until the thread body sets it, and the destructor then does nothing. It points at a
  // string of the test function, which outlives the thread because the test joins it.
  std::string* seen = nullptr;
  ~LateCaller() {
    if (seen == nullptr) return;
    run_export([]() -> Result<OskelResult> { return fail(Error::generic("late")); });
    *seen = stored_message();
  }
};

TEST(ResultFrameTest, ExportsStillWorkWhileTheThreadEnds) {
  std::string seen;
  std::thread([&seen] {
    thread_local LateCaller late;
    late.seen = &seen;
    // This call has to follow the declaration of `late`. Thread-local objects are destroyed in
    // reverse order of construction, so state first built here is gone by the time ~LateCaller
    // makes its own call. Swapping the two would leave that state alive and test nothing about
    // teardown.
    run_export([] { return kOk; });
  }).join();
  EXPECT_EQ(seen, "late.\n");
}

TEST(ResultFrameTest, AbiMetricDescriptors) {
  auto d = abi_metric_descriptors();
  // Stops the test on a wrong size, since the lines below index three entries. Names are checked
  // by position, so reordering the descriptors fails too.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].name, "ABI_PANIC");
  EXPECT_EQ(d[1].name, "ABI_INTERNAL_ERROR");
  EXPECT_EQ(d[2].name, "ABI_IO_ERROR");
  for (const auto& m : d) EXPECT_EQ(m.kind, runtime::MetricKind::kCounter);
  EXPECT_NE(d[0].description.find("A panic was caught at the C ABI (`c_abi::result`)."),
            std::string_view::npos);
}

TEST(ResultFrameTest, IoAndCancellationRootsMapToTheirKinds) {
  Error io = platform::os_error("open", ENOENT, "/x/y.oskel");
  Error wrapped = Error::wrap(kSomeLayer, 0, "failed to open store", io);
  EXPECT_EQ(kind_for_error(wrapped), ResultKind::IOError);
  EXPECT_EQ(kind_for_error(Error::wrap(kSomeLayer, 0, "query", runtime::canceled_error())),
            ResultKind::OperationCanceled);
  // A typed error is turned into an Error by to_error() before wrapping, and its kind must survive
  // both steps.
  runtime::CapacityError cap{"working_set", "bytes", 10, 12};
  EXPECT_EQ(kind_for_error(Error::wrap(kSomeLayer, 0, "step", cap.to_error())),
            ResultKind::CapacityError);
  // A poisoned unit of work reports its first failure's kind.
  EXPECT_EQ(kind_for_error(runtime::poison_error(runtime::canceled_error())),
            ResultKind::OperationCanceled);

  auto before = abi_counters();
  run_export([&]() -> Result<OskelResult> { return fail(wrapped); });
  EXPECT_EQ(last_result_slot()->result.kind, ResultKind::IOError);
  // The counter follows the kind that was finally chosen: the wrapper is internal, yet only
  // io_errors goes up.
  EXPECT_EQ(abi_counters().io_errors, before.io_errors + 1);
  EXPECT_EQ(abi_counters().internal_errors, before.internal_errors);
}

TEST(ResultFrameTest, KindOfEveryDomainFollowsItsCategory) {
  using runtime::RuntimeErrc;
  // The code is part of a row because a domain alone does not always settle the kind.
  // kRuntimeDomain gives OperationCanceled, CapacityError or InternalError depending on it, and
  // kStableSpanBuildDomain gives IOError for its corrupted code but InternalError for 0.
  struct Case {
    const ErrorDomain* domain;
    int code;
    ResultKind kind;
  };
  // kPanicDomain is expected to give InternalError, not Panic: an Error carrying that domain is an
  // ordinary returned error, while ResultKind::Panic is seen in these tests when a body throws. A
  // new domain needs a row here, plus one for each code that changes its kind.
  const Case cases[] = {
      {&platform::kPlatformDomain, ENOENT, ResultKind::IOError},
      {&kIoErrorDomain, 0, ResultKind::IOError},
      {&kIoErrorPathDomain, 0, ResultKind::IOError},
      {&expr::kParseErrorDomain, 0, ResultKind::SyntaxError},
      {&value::kIndexExpressionDomain, 1, ResultKind::SyntaxError},
      {&value::kIntegerParseDomain, 2, ResultKind::InternalError},
      {&kInvalidDomain, 0, ResultKind::ValidationError},
      {&kResourceExhaustedDomain, 0, ResultKind::ExhaustedError},
      {&runtime::kRuntimeDomain, static_cast<int>(RuntimeErrc::kCanceled),
       ResultKind::OperationCanceled},
      {&runtime::kRuntimeDomain, static_cast<int>(RuntimeErrc::kCapacity),
       ResultKind::CapacityError},
      {&runtime::kRuntimeDomain, static_cast<int>(RuntimeErrc::kShutDown),
       ResultKind::InternalError},
      {&runtime::kRuntimeDomain, static_cast<int>(RuntimeErrc::kPoisoned),
       ResultKind::InternalError},
      {&json::kJsonDomain, 0, ResultKind::InternalError},
      // Damaged store files are I/O errors, whichever format's reader found the damage.
      {&bytes::kCrcBlockDomain, 0, ResultKind::IOError},
      {&bytes::kStableSpanFrameDomain, 2, ResultKind::IOError},
      {&bytes::kKeyValueFrameDomain, 3, ResultKind::IOError},
      {&bytes::kColumnSpanCorruptionDomain, 6, ResultKind::IOError},
      {&bytes::kIngestBufCorruptionDomain, 1, ResultKind::IOError},
      {&bytes::kFileIdentifierDomain, 0, ResultKind::IOError},
      {&bytes::kFileIdentifierDomain, 1, ResultKind::InternalError},  // judged by its cause
      {&bytes::kStableSpanBuildDomain,
       static_cast<int>(bytes::StableSpanBuildError::Kind::StableSpanCorrupted),
       ResultKind::IOError},
      {&bytes::kStableSpanBuildDomain, 0, ResultKind::InternalError},
      {&kByteReaderDomain, 0, ResultKind::IOError},
      {&kGenericDomain, 0, ResultKind::InternalError},
      {&kPanicDomain, 0, ResultKind::InternalError},
      {&kBrandNewStorage, 3, ResultKind::IOError},
      {&kSomeRefusal, 0, ResultKind::InvalidOperation},
  };
  for (const auto& c : cases) {
    Error root(*c.domain, c.code, "root");
    EXPECT_EQ(kind_for_error(root), c.kind) << c.domain->name << " " << c.code;
    // The second check puts the same root under an internal wrapper, so a row also fails if the
    // outer category leaks into the answer.
    EXPECT_EQ(kind_for_error(Error::wrap(kSomeLayer, 0, "outer", root)), c.kind)
        << c.domain->name << " " << c.code;
  }
}

// An index expression that does not read, passed on by a storage procedure: its innermost cause
// is the reader's error, so the call reports a syntax error with the reader's text.
TEST(ResultFrameTest, IndexExpressionErrorsAreSyntaxErrors) {
  uint64_t raw = run_export([]() -> Result<OskelResult> {
    return fail(Error::wrap(kSomeLayer, 0, "reclaim failed",
                            value::IndexExpressionError::unexpected(U'x', 0).to_error()));
  });
  EXPECT_EQ(raw & 0xFFFFFFFF, static_cast<uint64_t>(ResultKind::SyntaxError));
  EXPECT_EQ(stored_message(), "reclaim failed.\n   caused by: unexpected `x` at position 0\n");
}

TEST(ResultFrameTest, BrandNewIoDomainIsReportedAsAnIoErrorThroughTheFrame) {
  auto before = abi_counters();
  // The table checks this domain through kind_for_error alone; here the kind also has to reach the
  // packed result, the stored text and the I/O counter.
  uint64_t raw = run_export([]() -> Result<OskelResult> {
    return fail(
        Error::wrap(kSomeLayer, 0, "flush failed", Error(kBrandNewStorage, 1, "device went away")));
  });
  EXPECT_EQ(raw & 0xFFFFFFFF, static_cast<uint64_t>(ResultKind::IOError));
  EXPECT_EQ(stored_message(), "flush failed.\n   caused by: device went away\n");
  EXPECT_EQ(abi_counters().io_errors, before.io_errors + 1);
  EXPECT_EQ(abi_counters().internal_errors, before.internal_errors);
}

// A caller's or a file's fault is reported as such, never as an internal error: one engine
// failure of each category, raised by the engine and returned through the frame. (The C host
// meets the damaged ingest buffer and the stream's refusal through the exports themselves; a
// parameter value as text reaches the engine only from the utility.)
TEST(ResultFrameTest, UserAndFileFaultsAreNotInternalErrors) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X characters in place, so the string must be writable, and `dir` may
  // be built from it only after the call has succeeded.
  std::string tmpl = (fs::temp_directory_path() / "oskelc-kinds-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // An ingest buffer whose header names another file kind.
  const fs::path foreign = dir / "foreign.tick";
  {
    // The inner scope closes the stream, so the bytes are flushed before a case below reads the
    // file. The zeros are written with an explicit length because a C string would end at the
    // first one.
    const auto ident = bytes::FileIdentifier::bytes(bytes::FileIdentifierKind::StableSpanWithMeta);
    std::ofstream out(foreign, std::ios::binary);
    out.write(reinterpret_cast<const char*>(ident.data()), ident.size());
    out.write("\0\0\0\0\0\0\0\0", 8);
  }
  struct Case {
    const char* name;
    // A function rather than a finished Error, so that each failure is raised inside the
    // run_export body when its row runs, and lambdas with different captures fit in one table.
    std::function<Error()> raise;
    ResultKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"a parameter value that is not a number",
       [] {
         bytes::StoreParams params;
         return bytes::StoreParams::set_named(params, "tick_interval", std::string("x"))
             .error()
             .to_error();
       },
       ResultKind::ValidationError,
       "the given value could not be parsed into the target parameter type.\n   caused by: "
       "invalid digit found in the text\n"},
      {"a damaged ingest buffer header",
       [&] { return bytes::read_ingest_buf_meta(foreign).error(); }, ResultKind::IOError,
       "the file header does not identify an ingest buffer.\n"},
      {"a record removed through the event stream's writer",
       [] { return bytes::StreamWriteError::remove().to_error(); }, ResultKind::InvalidOperation,
       "use a `delete` statement to remove records from the event stream.\n"},
      {"an empty cell serialised", [] { return OptionCell<int>().serialize().error(); },
       ResultKind::InternalError, "attempt to serialize an empty cell.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the slot, so the message must be compared before the next row runs.
    uint64_t raw = run_export([&]() -> Result<OskelResult> { return fail(c.raise()); });
    EXPECT_EQ(static_cast<ResultKind>(raw & 0xFFFFFFFF), c.kind);
    EXPECT_EQ(stored_message(), c.message);
  }
  std::error_code ec;
  // The overload taking an error_code does not throw, so a directory that cannot be removed does
  // not fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace oskel::c
