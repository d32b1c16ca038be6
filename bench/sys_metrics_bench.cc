// One sys_metrics listing: take the select capability (all eight catalogues read, 285 rows built)
// and convert it, as a query over the table does.

#include <benchmark/benchmark.h>

#include "oskel/oskel/tables/sys_metrics.h"
#include "oskel/oskel/tables/system_rows.h"
#include "oskel/runtime/capabilities/select.h"

namespace {

void BM_SysMetricsListing(benchmark::State& state) {
  const oskel::tables::SysMetrics table;
  for (auto _ : state) {
    auto select = oskel::runtime::take_capability<oskel::runtime::SelectCapability>(table);
    if (!select) {
      state.SkipWithError("select refused");
      break;
    }
    auto rows = static_cast<oskel::tables::SystemRowsSelect&>(**select).convert();
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * oskel::tables::SysMetrics::kRowCount);
}
BENCHMARK(BM_SysMetricsListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
