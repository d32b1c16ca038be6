#include <gtest/gtest.h>

#include <string>

#include "kernel_test_support.h"
#include "oskel/bytes/store/kernel/transactions/params_writer.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;

// The writer holds both transactions and changes only its working copy; refused changes leave
// the copy as it was; a finished writer answers every call with AlreadyComplete.
TEST(ParamsWriter, WorkingCopyAndItsOperations) {
  KernelFixture fx;
  auto& m = StoreMetrics::get();
  const std::uint64_t begins = m.params_write_begin.get();
  const std::uint64_t sets = m.params_write_set_value.get();
  auto w = ParamsWriter::begin(*fx.kernel);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->has_value());
  ParamsWriter& writer = **w;
  EXPECT_EQ(m.params_write_begin.get(), begins + 1);
  EXPECT_EQ(writer.label(), "ParamsWriter");
  EXPECT_EQ(writer.params().coalesce_gen0_dormant_secs, StoreParams{}.coalesce_gen0_dormant_secs);

  // Another writer cannot begin while this one holds the maintenance transaction.
  auto second = ParamsWriter::begin(*fx.kernel);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  ASSERT_TRUE(writer.set("coalesce_gen0_dormant_secs", ParamValue{std::string("+7200")}));
  EXPECT_EQ(writer.params().coalesce_gen0_dormant_secs, 7200u);
  EXPECT_EQ(m.params_write_set_value.get(), sets + 1);
  struct Case {
    const char* name;
    const char* text;
  };
  for (const Case& c :
       {Case{"coalesce_gen0_dormant_secs", "-1"}, Case{"coalesce_gen0_dormant_secs", "4294967296"},
        Case{"Coalesce_gen0_dormant_secs", "1"}}) {
    auto r = writer.set(c.name, ParamValue{std::string(c.text)});
    ASSERT_FALSE(r.has_value()) << c.name << " " << c.text;
    EXPECT_EQ(r.error().kind(), ParamsWriteError::Kind::Invalid);
  }
  EXPECT_EQ(writer.params().coalesce_gen0_dormant_secs, 7200u);
  EXPECT_EQ(m.params_write_set_value.get(), sets + 1);
  // The kernel's own parameters are untouched by the working copy.
  EXPECT_EQ(writer.write().params().coalesce_gen0_dormant_secs,
            StoreParams{}.coalesce_gen0_dormant_secs);

  writer.finish();
  auto late = writer.set("coalesce_gen0_dormant_secs", ParamValue{std::string("1")});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ParamsWriteError::Kind::AlreadyComplete);
  // Both transactions were given back: a new writer begins.
  auto again = ParamsWriter::begin(*fx.kernel);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  (*again)->finish();
}

// A refused begin returns the kernel's error and leaves no maintenance transaction running.
TEST(ParamsWriter, WriteRefusalGivesBackTheMaintenance) {
  KernelFixture fx;
  switch_role(*fx.kernel, false);
  auto w = ParamsWriter::begin(*fx.kernel);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), KernelError::Kind::NotLeader);
  switch_role(*fx.kernel, true);
  auto m = fx.kernel->begin_maintenance();
  EXPECT_TRUE(m.running());
  if (m.running()) std::move(m).take().complete_locked();
}

// A commit executes the working copy as one checked change: published and written on success,
// `CommitWrite` with the kernel's refusal otherwise; either way the writer is then complete.
TEST(ParamsWriter, CommitPublishesTheWorkingCopyOrReportsTheRefusal) {
  auto& m = StoreMetrics::get();
  {
    KernelFixture fx;
    auto w = ParamsWriter::begin(*fx.kernel);
    ASSERT_TRUE(w && w->has_value());
    ParamsWriter& writer = **w;
    ASSERT_TRUE(writer.set("coalesce_gen0_dormant_secs", ParamValue{std::string("7200")}));
    const auto commits = m.params_write_commit.get();
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(m.params_write_commit.get(), commits + 1);
    EXPECT_EQ(fx.kernel->lock()->params->coalesce_gen0_dormant_secs, 7200u);
    auto stored = StoreParams::read_all(fx.kernel->lock()->metadata);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->coalesce_gen0_dormant_secs, 7200u);
    auto again = writer.commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ParamsWriteError::Kind::AlreadyComplete);
    // Both transactions were completed by the commit.
    auto next = ParamsWriter::begin(*fx.kernel);
    ASSERT_TRUE(next && next->has_value());
    (*next)->finish();
  }
  {
    KernelModel model;
    model.stream.add_ingest_buf(buf(1, Schema::Stream, 0, 10));
    KernelFixture fx(std::move(model));
    auto w = ParamsWriter::begin(*fx.kernel);
    ASSERT_TRUE(w && w->has_value());
    ParamsWriter& writer = **w;
    // The stream holds an ingest buffer: the interval cannot change.
    ASSERT_TRUE(writer.set("tick_interval", ParamValue{std::string("1000")}));
    auto r = writer.commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ParamsWriteError::Kind::CommitWrite);
    EXPECT_EQ(fx.kernel->lock()->params->tick_interval, StoreParams{}.tick_interval);
    EXPECT_EQ(writer.set("tick_interval", ParamValue{std::string("10")}).error().kind(),
              ParamsWriteError::Kind::AlreadyComplete);
  }
}

}  // namespace
}  // namespace oskel::bytes
