// The query front end by stage, over a fixed mix of typical queries: parsing text into a
// statement, converting and validating it, and planning the validated statement (initial plan
// and optimizer entry). Each benchmark reports queries per second and heap allocations per
// query. No peer library plans this query language, so the figures stand alone.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_count.h"
#include "oskel/queries/plan/intermediate_plan.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/plan/validation.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/namespace/namespace.h"

namespace {

using namespace oskel;
using namespace oskel::queries;

// Nine entries. Adjacent literals join into one string, so the commas separate the queries, not
// the line breaks: dropping one would silently merge two queries. A literal that continues on the
// next line needs its trailing space, or two words would run together.
constexpr std::string_view kQueries[] = {
    "select timestamp(id()), @l, @m from stream where @l = 'Error' order by timestamp(id()) desc "
    "limit 100",
    "select timestamp(id()), @m, host from stream where host = 'web-1' and length(@m) > 10 limit "
    "50",
    "select interval(0, 600000000, timestamp(id())), count(*), max(elapsed) from stream "
    "group by interval(0, 600000000, timestamp(id())) for fill(0, null, 0, 600000000)",
    "select host, count(*), percentile(elapsed, 95, 0.5) from stream where elapsed > 100 group by "
    "host "
    "having count(*) > 3 order by count(*) desc",
    "select distinct host from stream order by host",
    "select bottom(elapsed, 10) from stream where @l <> 'Debug'",
    "select unnest(tags), host from stream lateral unnest(tags) where unnest(tags) = 'slow' and "
    "host <> 'x'",
    "delete from stream where timestamp(id()) < 1000 for bookmark(1000)",
    "select 1 + 2, now()",
};

// A record source answering `select *` with no members, and a pool of four threads.
class Source final : public runtime::Object {
 public:
  explicit Source(std::string name) : name_(std::move(name)) {}
  // Both registered objects report the same type identity; only their names tell them apart.
  runtime::TypeIdentity type_id() const override { return runtime::type_identity("bench::Source"); }
  std::string_view name() const override { return name_; }
  bool display(std::string& out) const override {
    out.append(name_);
    return true;
  }
  // The name decides what is offered. The object named "pool" answers a parallelism request with
  // 4, while "stream" leaves every request unanswered.
  void provide(runtime::CapabilityRequest& request) const override {
    if (name_ == "pool") {
      request.provide<runtime::AvailableParallelismMetadata>(
          [] { return runtime::AvailableParallelism{4}; });
    }
  }

 private:
  std::string name_;
};

runtime::NamespaceHandle make_store() {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  (void)ns->register_object(std::make_shared<Source>("stream"));
  (void)ns->register_object(std::make_shared<Source>("pool"));
  return ns;
}

// Keeps the queries that parse, convert and validate against this namespace. The benchmarks
// dereference later results without checking them, so they depend on this filter having run over
// the same text first. The returned views point into the static literals and stay valid after the
// call.
std::vector<std::string_view> usable_queries(runtime::Namespace& ns) {
  std::vector<std::string_view> out;
  for (std::string_view q : kQueries) {
    auto parsed = parse_query(q);
    if (!parsed) continue;
    auto converted = into_intermediate_statement(std::move(*parsed), ns);
    // The order matters: a failed conversion stops the test before *converted is read. A
    // validation result that tests true means a refusal, hence the negation.
    if (converted && !validate_statement(*converted, ns)) out.push_back(q);
  }
  return out;
}

// The label shows how much of the mix was really measured, such as "8 of 9 queries" if one was
// refused. The filter runs again here on a new namespace, after the timed loop, so it adds nothing
// to the figures.
void report(benchmark::State& state, size_t queries, uint64_t allocations) {
  state.SetLabel(std::to_string(usable_queries(*make_store()).size()) + " of " +
                 std::to_string(std::size(kQueries)) + " queries");
  state.SetItemsProcessed(static_cast<int64_t>(queries));
  // With no usable query the total stays 0, and the guard reports 0.0 instead of dividing zero by
  // zero.
  state.counters["allocs/query"] =
      queries == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(queries);
}

void BM_Parse(benchmark::State& state) {
  runtime::NamespaceHandle ns = make_store();
  std::vector<std::string_view> queries = usable_queries(*ns);
  size_t done = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    for (std::string_view q : queries) {
      uint64_t before = tls_allocations;
      auto parsed = parse_query(q);
      benchmark::DoNotOptimize(parsed);
      // The counter is read while the parsed result is still alive. Its destruction at the end of
      // the loop body falls after this reading but still inside the timed region.
      allocations += tls_allocations - before;
    }
    done += queries.size();
  }
  report(state, done, allocations);
}

void BM_ConvertAndValidate(benchmark::State& state) {
  runtime::NamespaceHandle ns = make_store();
  std::vector<std::string_view> queries = usable_queries(*ns);
  std::vector<Statement> parsed;
  // Parsing happens once, before the loop, so its cost stays out of this stage.
  for (std::string_view q : queries) parsed.push_back(*parse_query(q));
  size_t done = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    for (const Statement& s : parsed) {
      state.PauseTiming();
      // Conversion consumes its statement, so each pass needs a fresh copy. The copy is made with
      // the clock paused and before the counter is read, which keeps both its time and its
      // allocations out of the result.
      Statement copy = s;
      state.ResumeTiming();
      uint64_t before = tls_allocations;
      auto converted = into_intermediate_statement(std::move(copy), *ns);
      auto refused = validate_statement(*converted, *ns);
      benchmark::DoNotOptimize(refused);
      allocations += tls_allocations - before;
    }
    done += parsed.size();
  }
  report(state, done, allocations);
}

void BM_Plan(benchmark::State& state) {
  runtime::NamespaceHandle ns = make_store();
  std::vector<std::string_view> queries = usable_queries(*ns);
  std::vector<IntermediateStatement> validated;
  // Validation isn't repeated here, because usable_queries has already accepted the same texts
  // against this same namespace.
  for (std::string_view q : queries)
    validated.push_back(*into_intermediate_statement(*parse_query(q), *ns));
  size_t done = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    for (const IntermediateStatement& s : validated) {
      state.PauseTiming();
      IntermediateStatement copy = s;
      state.ResumeTiming();
      uint64_t before = tls_allocations;
      // The initial plan feeds straight into the optimizer, so the time and allocations cover both
      // steps together.
      QueryPlan p = optimize_plan(plan_initial(std::move(copy), *ns), *ns, QueryOptions{}, false);
      benchmark::DoNotOptimize(p);
      allocations += tls_allocations - before;
    }
    done += validated.size();
  }
  report(state, done, allocations);
}

// The whole front end as the store's query path runs it: parse, then plan (which converts,
// validates, plans and optimizes).
void BM_ParseAndPlan(benchmark::State& state) {
  runtime::NamespaceHandle ns = make_store();
  std::vector<std::string_view> queries = usable_queries(*ns);
  size_t done = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    for (std::string_view q : queries) {
      uint64_t before = tls_allocations;
      // No paused copy is needed, since each pass parses a new statement and hands it straight to
      // the planner. Parse allocations are therefore part of this count.
      auto planned = plan(*parse_query(q), ns);
      benchmark::DoNotOptimize(planned);
      allocations += tls_allocations - before;
    }
    done += queries.size();
  }
  report(state, done, allocations);
}

// The time per iteration covers one pass over all usable queries, not one query. With nine usable,
// divide it by nine, or read the items per second.
BENCHMARK(BM_Parse);
BENCHMARK(BM_ConvertAndValidate);
BENCHMARK(BM_Plan);
BENCHMARK(BM_ParseAndPlan);

}  // namespace

BENCHMARK_MAIN();
