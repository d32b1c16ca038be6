// A query that meets a stable span whose frame timestamp was damaged: it fails naming the span,
// or answers every row; it never answers fewer rows as if the span ended at the damage.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/tl/clef/clef_time.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int kEvents = 3000;

std::string clef(int n) {
  const std::uint64_t start = instant_to_ticks(*parse_clef_date_time("2024-05-01T00:00:00Z")).value();
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += R"({"@t":")" + format_utc_date_time(ticks_to_utc(start + std::uint64_t(i) * 610'000'000)) +
           R"(","@mt":"m {I}","I":)" + std::to_string(i) + "}\n";
  }
  return out;
}

// The file offset of the `n`th event frame of a span file (0 is the first).
std::uint64_t event_offset(const std::string& file, int n) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()),
                                            file.size());
  std::uint64_t data = bytes::kSpanIdentifierLen;
  auto first = bytes::FrameHeader::decode(data, bytes.subspan(data));
  EXPECT_TRUE(first);
  if (first && first->header.kind == bytes::FrameHeader::Kind::Meta) data = first->next;
  auto at = bytes::span_seek::first_event_from(bytes, data);
  EXPECT_TRUE(at && *at);
  for (int i = 0; i < n && at && *at; ++i) at = bytes::span_seek::next_event_after(bytes, (*at)->offset);
  EXPECT_TRUE(at && *at) << "the span holds fewer than " << n + 1 << " events";
  return at && *at ? (*at)->offset : 0;
}

// One bit of an event frame's timestamp flipped.
struct Case {
  const char* name;
  int event;  // which event frame of the span (-1: the last one)
  int bit;    // which bit of its 128-bit timestamp
};
const Case kTimestampDamage[] = {
    // Far outside the span's range.
    {"top bit of an early event", 5, 127},
    {"top bit of the last event", -1, 127},
    // Inside the range, but later than the events after it (2^30 ticks is 107 s; the
    // events lie 61 s apart).
    {"a bit of the ticks, in range and out of order", 20, 64 + 30},
    // About 30 hours later, still within the two days the span holds.
    {"a high bit of the ticks", 5, 64 + 40},
};

class DamagedSpanRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
    write_text(t.path() / "s.clef", clef(kEvents));
    const auto ingest = run_utility({"ingest", "s.oskel", "-i", "s.clef"}, {}, t.path());
    ASSERT_EQ(ingest.status, 0) << ingest.err;
    spans = names_ending(t.path(), ".span");
    ASSERT_FALSE(spans.empty());
    ASSERT_EQ(exec("select count(*) from stream").out, std::to_string(kEvents) + "\n");
  }

  UtilityRun exec(const std::string& q) {
    return run_utility({"exec", "s.oskel", "--plain", "-q", q}, {}, t.path());
  }

  TempDir t;
  std::vector<std::string> spans;
};

TEST_F(DamagedSpanRead, FailsNamingTheSpanOrAnswersEveryRow) {
  const auto& cases = kTimestampDamage;
  const std::string original = file_text(t.path() / spans.front());
  int events_in_span = 0;
  {
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(original.data()),
                                          original.size());
    auto at = bytes::span_seek::first_event_from(b, event_offset(original, 0));
    while (at && *at) {
      ++events_in_span;
      at = bytes::span_seek::next_event_after(b, (*at)->offset);
    }
  }
  ASSERT_GT(events_in_span, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = original;
    const std::uint64_t at = event_offset(original, c.event < 0 ? events_in_span - 1 : c.event);
    damaged[at + 1 + c.bit / 8] ^= static_cast<char>(1u << (c.bit % 8));
    write_text(t.path() / spans.front(), damaged);

    for (const char* q : {"select count(*) from stream", "select id() from stream order by id()",
                          "select id() from stream order by id() desc"}) {
      SCOPED_TRACE(q);
      const auto run = exec(q);
      if (run.status == 0) {
        const std::size_t rows = std::string_view(q).starts_with("select count")
                                     ? std::stoul(run.out)
                                     : lines_of(run.out).size();
        EXPECT_EQ(rows, std::size_t{kEvents}) << "a short answer given as a whole one";
      } else {
        EXPECT_NE(run.err.find(spans.front()), std::string::npos) << run.err;
      }
    }
    write_text(t.path() / spans.front(), original);
  }
  EXPECT_EQ(exec("select count(*) from stream").out, std::to_string(kEvents) + "\n");
}

// `check` reports the damaged span, and so wherever a query fails on it: it holds the span's
// events to the range the span's record gives, as a read does (a last event made later than the
// range passed `check` before).
TEST_F(DamagedSpanRead, CheckReportsTheSpanWhereverAQueryFails) {
  const std::string original = file_text(t.path() / spans.front());
  const int last = [&] {
    int n = 0;
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(original.data()),
                                          original.size());
    for (auto at = bytes::span_seek::first_event_from(b, event_offset(original, 0)); at && *at;
         at = bytes::span_seek::next_event_after(b, (*at)->offset))
      ++n;
    return n - 1;
  }();
  for (const Case& c : kTimestampDamage) {
    SCOPED_TRACE(c.name);
    std::string damaged = original;
    const std::uint64_t at = event_offset(original, c.event < 0 ? last : c.event);
    damaged[at + 1 + c.bit / 8] ^= static_cast<char>(1u << (c.bit % 8));
    write_text(t.path() / spans.front(), damaged);
    bool failed = false;
    for (const char* q : {"select id() from stream order by id()",
                          "select id() from stream order by id() desc"})
      failed = failed || exec(q).status != 0;
    const UtilityRun check = run_utility({"check", "s.oskel"}, {}, t.path());
    const bool reported = check.out.find("The `.span` file ./" + spans.front() + " is corrupted") !=
                          std::string::npos;
    EXPECT_TRUE(reported) << check.out;
    EXPECT_TRUE(failed || !reported) << "check reported damage no query meets";
    write_text(t.path() / spans.front(), original);
  }
  EXPECT_EQ(run_utility({"check", "s.oskel"}, {}, t.path()).out, "No storage problems were found\n");
}

}  // namespace
}  // namespace oskel::tl
