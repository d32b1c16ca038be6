// Ingesting one JSON record from a query into any object that takes JSON records, found by name
// in the store's namespace.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "collection_world.h"
#include "oskel/oskel/procedures/collection_procedures.h"
#include "oskel/oskel/procedures/ingest_procedure.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/oskel/tables/stream_object.h"

namespace oskel::procedures {
namespace {

using testing::call;
using testing::CollectionWorld;

// An object that takes JSON records and remembers what it was given. It refuses the validating
// write, so a call that validated again would fail.
struct Recorded {
  // Each entry is the id and text exactly as the write received them, in call order, so a test can
  // check how the procedure converted its arguments.
  std::vector<std::pair<u128, std::string>> records;
};

// A new instance is made whenever the capability's factory runs, so it keeps no records of its
// own: they go into the shared `Recorded`, which the test still holds once the instance is gone.
class RecordingWrites final : public runtime::WriteJsonRecordsOperations {
 public:
  explicit RecordingWrites(std::shared_ptr<Recorded> recorded) : recorded_(std::move(recorded)) {}
  Result<std::array<std::uint8_t, 16>> write_validating(runtime::WriteTransaction&,
                                                        std::string_view, u128) override {
    return fail(Error::generic("validated twice"));
  }
  Result<std::array<std::uint8_t, 16>> write_prevalidated(runtime::WriteTransaction&,
                                                          std::string_view text, u128 id) override {
    recorded_->records.emplace_back(id, std::string(text));
    // The returned bytes are only a placeholder: the tests check the number of rows a call gives,
    // not their content.
    return std::array<std::uint8_t, 16>{};
  }
  // Accepts and records nothing, so a removal would leave no trace in `records`.
  Result<void> remove(runtime::WriteTransaction&, u128) override { return {}; }

 private:
  std::shared_ptr<Recorded> recorded_;
};

class RecordingObject final : public runtime::Object {
 public:
  explicit RecordingObject(std::shared_ptr<Recorded> recorded) : recorded_(std::move(recorded)) {}
  runtime::TypeIdentity type_id() const override {
    return runtime::type_identity("test::RecordingObject");
  }
  // The name the procedure looks up when a call's first argument is `'recorder'`.
  std::string_view name() const override { return "recorder"; }
  void provide(runtime::CapabilityRequest& request) const override {
    // The factory captures `this`, so the object must be alive when it runs. The writes it returns
    // share `recorded_` and don't refer back to the object.
    request.provide<runtime::WriteJsonRecordsCapability>(
        [this]() -> std::unique_ptr<runtime::WriteJsonRecordsOperations> {
          return std::make_unique<RecordingWrites>(recorded_);
        });
  }

 private:
  std::shared_ptr<Recorded> recorded_;
};

// Runs one table of calls against a real document collection and a recording object, then checks
// what each of them received.
TEST(IngestProcedure, WritesIntoTheNamedObject) {
  CollectionWorld world;
  auto recorded = std::make_shared<Recorded>();
  // The procedure is registered in the namespace it searches, so a call can name the procedure
  // itself: an object that is found but takes no records.
  auto ingest = make_sp_ingest_json_record(world.ns().weak());
  ASSERT_TRUE(world.ns()->register_object(ingest));
  ASSERT_TRUE(world.ns()->register_object(std::make_shared<RecordingObject>(recorded)));
  ASSERT_TRUE(create_document_collection(world.registry(), "c"));
  EXPECT_EQ(runtime::describe(*ingest), "sp_ingest_json_record(object, id, value)");

  // An empty `error` marks a call that must succeed.
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"'c'", "5", "{b: 'x', a: 1}"}, ""},
      {{"'recorder'", "7.0", "{b: [1, 2]}"}, ""},
      {{"'c'", "1", "[]"}, "the third argument to `sp_ingest_json_record` must be an object"},
      {{"'c'", "-1", "{}"},
       "the second argument to `sp_ingest_json_record` must be a numeric identifier"},
      {{"1", "1", "{}"},
       "the first argument to `sp_ingest_json_record` must be the collection name"},
      {{"'nope'", "1", "{}"}, "nope is not registered"},
      {{"'sp_ingest_json_record'", "1", "{}"},
       "the object does not provide the "
       "oskelqueries::capabilities::write_json_records::WriteJsonRecordsCapability capability"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + ", " + c.arguments[1] + ", " + c.arguments[2]);
    auto outcome = call(*ingest, c.arguments);
    EXPECT_EQ(outcome.error(), c.error);
    // A successful call gives one row, a refused one none.
    EXPECT_EQ(outcome.rows.size(), c.error.empty() ? 1u : 0u);
  }
  // Only id 5 is present, so the refused calls on `c` with ids 1 and -1 wrote nothing. The members
  // given as b, a are stored as a, b.
  EXPECT_EQ(world.documents("c"),
            (std::vector<std::pair<u128, std::string>>{{5, R"({"a":1,"b":"x"})"}}));
  // The argument `7.0` arrives as the integer 7, and the relaxed `{b: [1, 2]}` arrives as strict
  // JSON with a quoted name and no spaces.
  EXPECT_EQ(recorded->records, (std::vector<std::pair<u128, std::string>>{{7, R"({"b":[1,2]})"}}));
  // The call's strong handle is gone again: the namespace still has the test's one owner.
  EXPECT_FALSE(world.ns()->is_closed());
}

// The event stream and the metric series assign the lower half of a record's id themselves: an
// id that sets it is refused with the call's message, and nothing reaches their ingest buffers.
TEST(IngestProcedure, EventAndMetricIdsLeaveTheSequenceToTheWriter) {
  CollectionWorld world;
  auto ingest = make_sp_ingest_json_record(world.ns().weak());
  ASSERT_TRUE(world.ns()->register_object(ingest));
  ASSERT_TRUE(world.ns()->register_object(tables::make_stream(world.store().handle())));
  ASSERT_TRUE(world.ns()->register_object(tables::make_series(world.store().handle())));
  ASSERT_TRUE(create_document_collection(world.registry(), "c"));
  const std::string refused =
      "the second argument to `sp_ingest_json_record` must leave the lower 64 bits of an event "
      "or metric id zero: the writer assigns them";
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The id 5 fits wholly in the lower half, so it is refused for `series`. The long number is
  // 2^128 - 1, with both halves all ones. The last case shows that a document collection accepts a
  // lower half that is not zero.
  const std::vector<Case> cases = {
      {{"'stream'", "make_id(638396640000000000, 2)", "{a: 1}"}, refused},
      {{"'series'", "5", "{a: 1}"}, refused},
      {{"'stream'", "340282366920938463463374607431768211455", "{a: 1}"}, refused},
      {{"'stream'", "make_id(638396640000000000, 0)", "{a: 2}"}, ""},
      {{"'c'", "make_id(1, 2)", "{a: 3}"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + ", " + c.arguments[1]);
    auto outcome = call(*ingest, c.arguments);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(outcome.rows.size(), c.error.empty() ? 1u : 0u);
  }
  auto read = world.store()->kernel().read();
  ASSERT_TRUE(read);
  // The one tick comes from the accepted `make_id(638396640000000000, 0)`. Had the id of all ones
  // been written, its upper half would have added a second tick.
  EXPECT_EQ(read->model().stream.ticks().size(), 1u);
  EXPECT_TRUE(read->model().series.ticks().empty());
  read->complete();
  EXPECT_EQ(world.documents("c"),
            (std::vector<std::pair<u128, std::string>>{{make_u128(1, 2), R"({"a":3})"}}));
}

// The procedure is made while the namespace is open and holds only a weak handle, so `release` can
// close the namespace before the call. No collection `c` was ever created, yet the error is about
// the namespace: that check comes before the lookup by name.
TEST(IngestProcedure, AClosedNamespaceRefuses) {
  auto ns = runtime::Namespace::create();
  auto ingest = make_sp_ingest_json_record(ns.weak());
  ns.release();
  EXPECT_EQ(call(*ingest, {"'c'", "1", "{a: 1}"}).error(), "the namespace has been closed");
}

}  // namespace
}  // namespace oskel::procedures
