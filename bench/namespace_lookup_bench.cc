// Capability lookups on a store-sized namespace (64 objects, each answering a few capabilities the
// way system tables and procedures do), per request: take by id, probe by id, and the
// single-provider lookup cached and right after a change of the object set (which empties the
// provider cache, so the lookup probes every object), beside a plain lookup by name.
//
// The uncached lookup cannot be timed alone: BM_SingleProviderAfterChange times one change (an
// unregister and a register) plus the lookup, and BM_ChangeOnly the change alone; the difference
// is the uncached lookup.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/namespace.h"

namespace {

using namespace oskel::runtime;

constexpr int kObjects = 64;

struct Members {
  static constexpr std::string_view kLabel = "list members";
  static constexpr std::string_view kTypeName = "bench::Members";
  using Input = NoInput;
  using Value = std::vector<std::string>;
};
struct Immediate {
  static constexpr std::string_view kLabel = "require immediate";
  static constexpr std::string_view kTypeName = "bench::Immediate";
  using Input = NoInput;
  using Value = Flag;
};
struct Ops {
  virtual ~Ops() = default;
  virtual int run() = 0;
};
struct Service {
  static constexpr std::string_view kLabel = "track tasks";
  static constexpr std::string_view kTypeName = "bench::Service";
  using Input = NoInput;
  using Value = std::unique_ptr<Ops>;
};
struct Select {
  static constexpr std::string_view kLabel = "select";
  static constexpr std::string_view kTypeName = "bench::Select";
  using Input = NoInput;
  using Value = std::unique_ptr<Ops>;
};

struct SharedOps final : Ops {
  explicit SharedOps(std::shared_ptr<int> s) : state(std::move(s)) {}
  int run() override { return *state; }
  std::shared_ptr<int> state;
};

class Table final : public Object {
 public:
  Table(std::string name, bool service) : name_(std::move(name)), service_(service) {}
  TypeIdentity type_id() const override { return type_identity("bench::Table"); }
  std::string_view name() const override { return name_; }
  void provide(CapabilityRequest& r) const override {
    r.provide<Members>([] { return std::vector<std::string>{"a", "b"}; });
    r.provide<Select>([this] { return std::unique_ptr<Ops>(std::make_unique<SharedOps>(state_)); });
    provide_flag<Immediate>(r);
    if (service_) {
      r.provide<Service>(
          [this] { return std::unique_ptr<Ops>(std::make_unique<SharedOps>(state_)); });
    }
  }

 private:
  std::string name_;
  bool service_;
  std::shared_ptr<int> state_ = std::make_shared<int>(1);
};

struct Fixture {
  Fixture() : ns(Namespace::create()) {
    for (int i = 0; i < kObjects; ++i) {
      ids.push_back(ns->register_object(std::make_shared<Table>("sys_table_" + std::to_string(i),
                                                                i == kObjects / 2))
                        .value());
    }
  }
  NamespaceHandle ns;
  std::vector<ObjectId> ids;
};

void BM_ResolveName(benchmark::State& state) {
  Fixture f;
  const std::string name = "sys_table_17";
  for (auto _ : state) benchmark::DoNotOptimize(f.ns->resolve_name(name));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveName);

void BM_TakeById(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto ops = f.ns->take_by_id<Select>(f.ids[17]);
    benchmark::DoNotOptimize((*ops)->run());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeById);

void BM_ProbeById(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.ns->probe_by_id<Immediate>(f.ids[17]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeById);

void BM_SingleProviderCached(benchmark::State& state) {
  Fixture f;
  (void)f.ns->single_provider<Service>();
  for (auto _ : state) {
    auto ops = f.ns->single_provider<Service>();
    benchmark::DoNotOptimize((*ops)->run());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleProviderCached);

// One change of the object set: the last object leaves and comes back under a fresh id.
void change(Fixture& f) {
  ObjectHandle o = f.ns->unregister(f.ids.back()).value();
  f.ids.back() = f.ns->register_object(std::move(o)).value();
}

void BM_ChangeOnly(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) change(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChangeOnly);

void BM_SingleProviderAfterChange(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    change(f);
    auto ops = f.ns->single_provider<Service>();
    benchmark::DoNotOptimize((*ops)->run());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleProviderAfterChange);

}  // namespace

BENCHMARK_MAIN();
