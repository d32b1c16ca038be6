// A clustered store's node: the refusals of its settings, its start and stop events, a start
// that cannot find the storage engine, `sys_node` closed twice, and secrets kept out of every
// event and error.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "oskel/net/events.h"
#include "oskel/oskel/assembly/cluster_start.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/runtime/capabilities/close.h"
#include "query_test_support.h"

namespace oskel::assembly {
namespace {

std::mutex g_mu;
std::vector<std::string> g_events;

void record(const net::NetEvent& e) {
  std::string text = std::string(e.target) + " " + e.message;
  for (const auto& p : e.properties) text += " " + std::string(p.name) + "=" + p.value;
  std::lock_guard lock(g_mu);
  g_events.push_back(std::move(text));
}

struct Events {
  Events() {
    std::lock_guard lock(g_mu);
    g_events.clear();
    net::set_net_event_sink(&record);
  }
  ~Events() { net::set_net_event_sink(nullptr); }
  std::vector<std::string> cluster() const {
    std::lock_guard lock(g_mu);
    std::vector<std::string> out;
    for (const auto& e : g_events)
      if (e.starts_with("oskel::cluster ")) out.push_back(e);
    return out;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(g_mu);
    return g_events;
  }
};

constexpr std::string_view kKey = "the-cluster-secret-4711";
constexpr std::string_view kPassword = "the-pfx-password-0815";

ClusterSettings settings_for(const test_support::TempDir& dir, std::string listen) {
  ClusterSettings s;
  s.store_path = dir.path / "s.oskel";
  s.listen_endpoint = std::move(listen);
  s.authentication_key.assign(kKey.begin(), kKey.end());
  return s;
}

StoreNamespaceOptions clustered(const test_support::TempDir& dir, std::string listen) {
  StoreNamespaceOptions o;
  o.worker_threads = 2;
  o.cluster = settings_for(dir, std::move(listen));
  return o;
}

TEST(ClusterStart, SettingsThatCannotListenFailTheOpen) {
  struct Case {
    std::string listen;
    bool pfx;
    std::string message;
  };
  const Case cases[] = {
      {"//127.0.0.1:4000", false, "the listen URI must specify a scheme"},
      {"wss://127.0.0.1:0", false, "TLS endpoints must specify a PFX file"},
      {"http://127.0.0.1:0", false, "unsupported listen URI scheme"},
      {"wss://127.0.0.1:0", true, ""},  // a PFX that does not exist: the load error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    Events events;
    test_support::TempDir dir;
    StoreNamespaceOptions o = clustered(dir, c.listen);
    if (c.pfx) {
      o.cluster->listen_pfx_path = dir.path / "missing.pfx";
      o.cluster->listen_pfx_password = std::string(kPassword);
    }
    auto store = StoreNamespace::open(o);
    ASSERT_FALSE(store);
    if (!c.message.empty()) {
      EXPECT_EQ(store.error().message(), c.message);
    }
    const std::string chain = store.error().full_message();
    EXPECT_EQ(chain.find(kPassword), std::string::npos);
    EXPECT_EQ(chain.find(kKey), std::string::npos);
    // Refused before any task started: no event.
    EXPECT_TRUE(events.cluster().empty());
  }
  test_support::TempDir dir;
  StoreNamespaceOptions o = clustered(dir, "ws://127.0.0.1:0");
  o.cluster->authentication_key.clear();
  auto refused = StoreNamespace::open(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a cluster node needs a non-empty authentication key");
}

TEST(ClusterStart, ANodeReportsItsStartAndItsStopOnce) {
  Events events;
  test_support::TempDir dir;
  auto store = StoreNamespace::open(clustered(dir, "ws://127.0.0.1:0"));
  ASSERT_TRUE(store) << store.error().full_message();
  EXPECT_EQ(events.cluster(), std::vector<std::string>{"oskel::cluster cluster network is active"});
  // sys_node closes the network; a second close does nothing.
  auto id = (*store)->resolve_name("sys_node");
  ASSERT_TRUE(id);
  auto node = (*store)->get(*id);
  ASSERT_TRUE(node);
  EXPECT_TRUE(runtime::close_object(**node));
  EXPECT_TRUE(runtime::close_object(**node));
  StoreNamespace::close(*store);
  store->release();
  EXPECT_EQ(events.cluster(),
            (std::vector<std::string>{"oskel::cluster cluster network is active",
                                      "oskel::cluster cluster network shut down"}));
  for (const std::string& e : events.all()) EXPECT_EQ(e.find(kKey), std::string::npos) << e;
}

TEST(ClusterStart, AStartWithoutStorageEngineFailsAndShutsDown) {
  Events events;
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  test_support::TempDir dir;
  const ClusterSettings settings = settings_for(dir, "ws://127.0.0.1:0");
  auto started = start_cluster_network(ns, settings);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "sys_storage is not registered");
  // One of each; the network task's end and the starter's report may come in either order.
  std::vector<std::string> seen = events.cluster();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "oskel::cluster cluster network failed to open err=sys_storage is not "
                      "registered",
                      "oskel::cluster cluster network shut down"}));
  ns->close();
  ns.release();
}

}  // namespace
}  // namespace oskel::assembly
