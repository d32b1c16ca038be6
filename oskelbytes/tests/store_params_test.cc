#include <gtest/gtest.h>

#include "kv_test_support.h"

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"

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
      {"const-replinitsecs", Bytes{1, 2}, "invalid const value len 2 under key `const-replinitsecs`: expected 4"},
      {"const-tickinvtl", Bytes(8, 1), "invalid const value len 8 under key `const-tickinvtl`: expected 16"},
      {"const-tickinvtl", Bytes(16, 0), "the stored `tick_interval` under key `const-tickinvtl` is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    {
      auto store = KeyValueStore::create(dir / "s.0.metadata");
      auto txn = store->begin();
      ASSERT_TRUE(txn->put(c.key, std::string_view(reinterpret_cast<const char*>(c.value.data()),
                                                   c.value.size())));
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
      EXPECT_EQ(p, before);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  StoreParams p;
  ASSERT_TRUE(StoreParams::set_named(p, "coalesce_gen0_dormant_secs", std::string("+7200")));
  EXPECT_EQ(p.coalesce_gen0_dormant_secs, 7200u);
  ASSERT_TRUE(StoreParams::set_named(p, "series_coalesce_gen1_sufficient_column_span_size",
                                     u128{1} << 40));
  EXPECT_EQ(p.series_coalesce_gen1_sufficient_column_span_size, std::uint64_t{1} << 40);
  auto zero = StoreParams::set_named(p, "tick_interval", std::string("0"));
  EXPECT_EQ(zero.error().message(),
            "cannot set `tick_interval` from `5534023222112865484800000000` to `0`: the tick "
            "interval must be greater than 0");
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
      {10, 0, false, "cannot set `tick_interval` from `10` to `0`: the tick interval must be greater than 0"},
      {10, 5, false, ""},
      {10, 10, true, ""},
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
