#include <gtest/gtest.h>

#include <limits>

#include "kv_test_support.h"

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

// A metadata store holding exactly the given raw pairs.
Metadata open_with(const TempDir& dir, const std::vector<std::pair<std::string, Bytes>>& pairs) {
  auto md = Metadata::create(dir / "s.1.metadata", std::nullopt);
  EXPECT_TRUE(md);
  auto batch = md->begin_batch();
  for (const auto& [k, v] : pairs) batch->insert({StoreKey::from_bytes(k), v});
  EXPECT_TRUE(std::move(*batch).commit());
  return std::move(*md);
}

// The interval every division on the id grid uses cannot hold 0: a value from outside goes
// through `of`, which refuses it; a 0 passed as a known value is a broken invariant.
TEST(TickInterval, ZeroCannotBeHeld) {
  EXPECT_FALSE(TickInterval::of(0));
  ASSERT_TRUE(TickInterval::of(1));
  EXPECT_EQ(TickInterval::of(kU128Max)->get(), kU128Max);
  EXPECT_EQ(TickInterval().get(), make_u128(300'000'000, 0));
  const u128 id = 1234;
  EXPECT_EQ(id % TickInterval(100), 34u);
  auto r = catch_panic([] { (void)TickInterval(0); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a tick interval of 0");
}

TEST(StoreParams, DefaultsAndTheirStoredWidths) {
  StoreParams d;
  EXPECT_EQ(d.tick_interval, make_u128(300'000'000, 0));
  TempDir dir;
  Metadata md = open_with(dir, {});
  auto batch = md.begin_batch();
  StoreParams::write_all(*batch, d);
  ASSERT_EQ(batch->ops().size(), 20u);
  // The tick interval: eight 0x00 bytes, then 300,000,000 as a u64.
  const MetadataOp& tick = batch->ops()[0];
  EXPECT_EQ(tick.key.as_view(), "const-tickinvtl");
  EXPECT_EQ(*tick.value, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xA3, 0xE1, 0x11, 0, 0, 0, 0}));
  for (const auto& op : batch->ops()) {
    const auto& descs = StoreParams::descriptors();
    auto it = std::find_if(descs.begin(), descs.end(),
                           [&](const auto& x) { return x.key == op.key.as_view(); });
    ASSERT_NE(it, descs.end());
    EXPECT_EQ(op.value->size(), it->width) << it->key;
  }
  EXPECT_EQ(batch->ops()[19].key.as_view(), "const-doccollcf");
  ASSERT_TRUE(std::move(*batch).commit());
  EXPECT_EQ(*StoreParams::read_all(md), d);
}

TEST(StoreParams, AbsentKeysReadAsDefaults) {
  TempDir dir;
  Bytes hundred{100, 0, 0, 0};
  Metadata md = open_with(dir, {{"const-doccollcf", hundred}});
  auto p = StoreParams::read_all(md);
  ASSERT_TRUE(p);
  StoreParams want;
  want.document_collection_checkpoint_frequency = 100;
  EXPECT_EQ(*p, want);
  auto t = StoreParams::read_replication_timeouts(md);
  EXPECT_EQ(t->first.count(), 300);
  EXPECT_EQ(t->second.count(), 3600);
}

// A stored value of another width, or a stored tick interval of 0, fails the open naming the key
// (it used to stop the program with "invalid const value len").
TEST(StoreParams, BadStoredValuesFailTheOpenNamingTheKey) {
  struct Case {
    std::string key;
    Bytes value;
    std::string message;
  };
  const Case cases[] = {
      {"const-igstwnd", Bytes{1, 2, 3, 4, 5, 6, 7, 8},
       "invalid const value len 8 under key `const-igstwnd`: expected 4"},
      {"const-replinitsecs", Bytes{1, 2},
       "invalid const value len 2 under key `const-replinitsecs`: expected 4"},
      {"const-tickinvtl", Bytes(8, 1),
       "invalid const value len 8 under key `const-tickinvtl`: expected 16"},
      {"const-tickinvtl", Bytes(16, 0),
       "the stored `tick_interval` under key `const-tickinvtl` is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    {
      auto store = KeyValueStore::create(dir / "s.0.metadata");
      auto txn = store->begin();
      ASSERT_TRUE(txn->put(
          c.key, std::string_view(reinterpret_cast<const char*>(c.value.data()), c.value.size())));
      ASSERT_TRUE(txn->partial_complete());
      txn->full_complete();
    }
    auto md = Metadata::open(dir / "s.0.metadata", std::nullopt);
    ASSERT_FALSE(md);
    EXPECT_TRUE(md.error().is(kMetadataDomain, static_cast<int>(MetadataError::Kind::ReadPayload)));
    EXPECT_TRUE(md.error().contains(kMetadataValueDomain));
    EXPECT_EQ(md.error().cause().message(), c.message);
  }
}

TEST(StoreParams, SetNamed) {
  const u128 two40 = u128{1} << 40;
  struct Case {
    std::string name;
    ParamValue value;
    std::optional<ParamError::Kind> error;
  };
  const Case cases[] = {
      {"coalesce_gen0_dormant_secs", std::string("+7200"), std::nullopt},
      {"coalesce_gen0_dormant_secs", std::string("-1"), ParamError::Kind::ParseInt},
      {"coalesce_gen0_dormant_secs", std::string("4294967296"), ParamError::Kind::ConvertInt},
      {"coalesce_gen0_dormant_secs", std::string(""), ParamError::Kind::ParseInt},
      {"coalesce_gen0_dormant_secs", std::string("+"), ParamError::Kind::ParseInt},
      {"coalesce_gen0_dormant_secs", std::string("340282366920938463463374607431768211456"),
       ParamError::Kind::ParseInt},
      {"Coalesce_gen0_dormant_secs", std::string("1"), ParamError::Kind::InvalidName},
      {"series_coalesce_gen1_sufficient_column_span_size", two40, std::nullopt},
      {"series_coalesce_gen1_target_tick_range", two40, ParamError::Kind::ConvertInt},
      {"tick_interval", kU128Max, std::nullopt},
      {"tick_interval", std::string("0"), ParamError::Kind::Invalid},
      {"tick_interval", u128{0}, ParamError::Kind::Invalid},
      {"replication_follower_stale_timeout_secs", u128{0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreParams p;
    const StoreParams before = p;
    auto r = StoreParams::set_named(p, c.name, c.value);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
      // Every refusal is the caller's value, down to the innermost cause.
      EXPECT_EQ(r.error().to_error().root().category(), ErrorCategory::kInvalidInput);
      EXPECT_EQ(p, before);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  StoreParams p;
  ASSERT_TRUE(StoreParams::set_named(p, "coalesce_gen0_dormant_secs", std::string("+7200")));
  EXPECT_EQ(p.coalesce_gen0_dormant_secs, 7200u);
  ASSERT_TRUE(
      StoreParams::set_named(p, "series_coalesce_gen1_sufficient_column_span_size", u128{1} << 40));
  EXPECT_EQ(p.series_coalesce_gen1_sufficient_column_span_size, std::uint64_t{1} << 40);
  auto zero = StoreParams::set_named(p, "tick_interval", std::string("0"));
  EXPECT_EQ(zero.error().message(),
            "cannot set `tick_interval` from `5534023222112865484800000000` to `0`: the tick "
            "interval must be greater than 0");
}

// The listing: twenty pairs in the order users see them, every value widened to 128 bits.
TEST(StoreParams, FmtFieldsListsTwentyPairsInOrder) {
  // The default interval is 300,000,000 in the upper 64 bits of the key.
  const std::pair<std::string_view, u128> want[] = {
      {"tick_interval", make_u128(300'000'000, 0)},
      {"coalesce_gen0_target_stable_span_size", 335'544'320},
      {"coalesce_gen0_dormant_secs", 10'800},
      {"coalesce_gen0_ingest_buf_count_threshold", 360},
      {"coalesce_gen0_max_tick_range", 8'640},
      {"coalesce_gen0_ingest_window_secs", 600},
      {"coalesce_gen1_ingest_window_secs", 3'600},
      {"coalesce_gen1_min_tick_size_percentage", 10},
      {"series_coalesce_gen0_target_column_span_size", 125'829'120},
      {"series_coalesce_gen0_max_column_span_size", 335'544'320},
      {"series_coalesce_gen0_dormant_secs", 3'600},
      {"series_coalesce_gen0_target_ingest_buf_range", 60},
      {"series_coalesce_gen1_sufficient_column_span_size", 83'886'080},
      {"series_coalesce_gen1_minimum_column_span_count", 10},
      {"series_coalesce_gen1_target_column_span_size", 188'743'680},
      {"series_coalesce_gen1_target_column_span_count", 100},
      {"series_coalesce_gen1_target_tick_range", 960},
      {"document_collection_checkpoint_frequency", 533},
      {"replication_follower_stale_timeout_secs", 300},
      {"replication_follower_initial_timeout_secs", 3'600},
  };
  const auto listed = StoreParams{}.fmt_fields();
  ASSERT_EQ(listed.size(), std::size(want));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].first, want[i].first) << i;
    EXPECT_EQ(listed[i].second, want[i].second) << want[i].first;
  }

  // Full widths survive the widening.
  StoreParams p;
  p.tick_interval = TickInterval(kU128Max);
  p.series_coalesce_gen1_target_column_span_size = std::numeric_limits<std::uint64_t>::max();
  p.replication_follower_initial_timeout_secs = std::numeric_limits<std::uint32_t>::max();
  const auto wide = p.fmt_fields();
  EXPECT_EQ(wide[0].second, kU128Max);
  EXPECT_EQ(wide[14].second, u128{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(wide[19].second, u128{std::numeric_limits<std::uint32_t>::max()});
  // Setting a pair back by its name gives the same value: the listing names are the setter's.
  StoreParams back;
  for (const auto& [name, value] : wide)
    ASSERT_TRUE(StoreParams::set_named(back, name, value)) << name;
  EXPECT_EQ(back, p);
}

// The change check of kernel execution, by what the kernel's models hold.
TEST(StoreParams, ChangeCheckByWhatTheModelsHold) {
  const ParamsChangeContext empty{};
  const ParamsChangeContext spans{.stream_has_files = true};
  const ParamsChangeContext stream_bufs{.stream_has_files = true, .stream_has_ingest_bufs = true};
  const ParamsChangeContext series_spans{.series_has_files = true};
  const ParamsChangeContext series_bufs{.series_has_files = true, .series_has_ingest_bufs = true};
  const ParamsChangeContext spans_and_series_bufs{
      .stream_has_files = true, .series_has_files = true, .series_has_ingest_bufs = true};
  const std::string less = "the incoming value must be less than the existing value";
  const std::string factor = "the incoming value must be a factor of the existing value";
  const std::string active =
      "the tick interval can only be changed when there are no active ingest buffers";
  const std::string zero = "the incoming value must be greater than 0";
  struct Case {
    const char* what;
    ParamsChangeContext ctx;
    u128 to;
    std::string description;  // empty: accepted
  };
  const Case cases[] = {
      {"unchanged, with buffers", stream_bufs, 300'000'000, ""},
      {"unchanged, nothing held", empty, 300'000'000, ""},
      {"nothing held, larger", empty, 900'000'000, ""},
      {"nothing held, not a factor", empty, 7, ""},
      {"spans, divisor", spans, 100'000'000, ""},
      {"spans, not a factor", spans, 200'000'000, factor},
      {"spans, larger", spans, 400'000'000, less},
      {"buffers, divisor", stream_bufs, 100'000'000, active},
      {"buffers, larger: less-than first", stream_bufs, 400'000'000, less},
      {"buffers, not a factor: factor first", stream_bufs, 200'000'000, factor},
      // 0 is refused whatever the models hold.
      {"nothing held, zero", empty, 0, zero},
      {"spans, zero", spans, 0, zero},
      {"buffers, zero", stream_bufs, 0, zero},
      // Series files restrict the change as stream files do.
      {"series spans only, larger", series_spans, 400'000'000, less},
      {"series spans only, not a factor", series_spans, 200'000'000, factor},
      {"series spans only, divisor", series_spans, 100'000'000, ""},
      {"series buffers only, divisor", series_bufs, 100'000'000, active},
      {"stream spans with series buffers, divisor", spans_and_series_bufs, 100'000'000, active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreParams current;
    current.tick_interval = TickInterval(300'000'000);
    // A parameters record cannot hold 0; the rule still answers for the raw value.
    StoreParams incoming;
    if (c.to != 0) incoming.tick_interval = TickInterval(c.to);
    auto r = c.to == 0 ? StoreParams::check_tick_interval_change(300'000'000, 0, c.ctx)
                       : check_params_change(current, incoming, c.ctx);
    if (c.description.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    if (r) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(r.error().kind(), ParamError::Kind::Invalid);
    ASSERT_EQ(r.error().values().size(), 4u);
    EXPECT_EQ(r.error().values()[0].display(), "tick_interval");
    EXPECT_EQ(r.error().values()[1].display(), "300000000");
    EXPECT_EQ(r.error().values()[2].display(), format_u128(c.to));
    EXPECT_EQ(r.error().values()[3].display(), c.description);
    EXPECT_EQ(r.error().message(), "cannot set `tick_interval` from `300000000` to `" +
                                       format_u128(c.to) + "`: " + c.description);
  }
}

// Every other parameter takes any value of its width, whatever the models hold, also together
// with an accepted tick interval change.
TEST(StoreParams, ChangeCheckLeavesOtherParametersFree) {
  const ParamsChangeContext everything{true, true, true, true};
  StoreParams incoming;
  for (const auto& d : StoreParams::descriptors()) {
    if (d.name == "tick_interval") continue;
    const u128 max = d.width == 8 ? u128{std::numeric_limits<std::uint64_t>::max()}
                                  : u128{std::numeric_limits<std::uint32_t>::max()};
    for (u128 v : {u128{0}, u128{1}, max}) {
      StoreParams one;
      d.set(one, v);
      EXPECT_TRUE(check_params_change(StoreParams{}, one, everything)) << d.name;
    }
    d.set(incoming, 0);
  }
  EXPECT_TRUE(check_params_change(StoreParams{}, incoming, everything));
  incoming.tick_interval = TickInterval(make_u128(150'000'000, 0));
  EXPECT_TRUE(
      check_params_change(StoreParams{}, incoming, ParamsChangeContext{.series_has_files = true}));
  // ...and the tick interval's rule still applies among other changes.
  auto r = check_params_change(StoreParams{}, incoming, everything);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().values()[3].display(),
            "the tick interval can only be changed when there are no active ingest buffers");
}

TEST(StoreParams, TickIntervalChangeChecks) {
  struct Case {
    u128 from, to;
    bool active;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {10, 20, false,
       "cannot set `tick_interval` from `10` to `20`: the incoming value must be less than the "
       "existing value"},
      {10, 3, false,
       "cannot set `tick_interval` from `10` to `3`: the incoming value must be a factor of the "
       "existing value"},
      {10, 5, true,
       "cannot set `tick_interval` from `10` to `5`: the tick interval can only be changed when "
       "there are no active ingest buffers"},
      {10, 0, false,
       "cannot set `tick_interval` from `10` to `0`: the incoming value must be greater than 0"},
      {10, 5, false, ""},
      {10, 10, true, ""},
      // An interval of whole times cannot narrow below one time: no later event would fit.
      {make_u128(300'000'000, 0), 1, false,
       "cannot set `tick_interval` from `5534023222112865484800000000` to `1`: the incoming "
       "value must be a multiple of 18446744073709551616 (whole timestamps): a narrower tick "
       "leaves no room for its events' sequence numbers, and no event could be written any more"},
      {make_u128(300'000'000, 0), u128{1} << 63, false,
       "cannot set `tick_interval` from `5534023222112865484800000000` to `9223372036854775808`: "
       "the incoming value must be a multiple of 18446744073709551616 (whole timestamps): a "
       "narrower tick leaves no room for its events' sequence numbers, and no event could be "
       "written any more"},
      {make_u128(300'000'000, 0), make_u128(100'000'000, 0), false, ""},
      {make_u128(300'000'000, 0), make_u128(1, 0), false, ""},
  };
  for (const auto& c : cases) {
    auto r = StoreParams::check_tick_interval_change(c.from, c.to, c.active);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().kind(), ParamError::Kind::Invalid);
    }
  }
  EXPECT_EQ(ParamsWriteError(ParamsWriteError::Kind::AlreadyComplete).message(),
            "the write transaction is already complete");
}

}  // namespace
}  // namespace oskel::bytes
