#include "oskel/tl/command/utility_main.h"

#include <cstdlib>
#include <type_traits>
#include <utility>

#include <iostream>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/runtime/alloc.h"
#include "oskel/tl/clef/clef_ingest.h"
#include "oskel/tl/command/bench_command.h"
#include "oskel/tl/command/check_command.h"
#include "oskel/tl/command/filter_command.h"
#include "oskel/tl/command/generate_command.h"
#include "oskel/tl/command/init_command.h"
#include "oskel/tl/command/merge_command.h"
#include "oskel/tl/console/exec_command.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/progress_line.h"
#include "oskel/tl/data/export_command.h"
#include "oskel/tl/data/index_list_command.h"
#include "oskel/tl/data/inspect_command.h"
#include "oskel/tl/data/param_command.h"
#include "oskel/tl/operation/store_location.h"
#include "oskel/tl/operation/store_open.h"

namespace oskel::tl {

namespace {

// Resolves the store path, opens the store through the assembly with default options, runs the
// console command over it and closes the store on every path once it was opened.
template <class Run>
Result<void, UtilityError> with_assembled_store(const std::string& path, Run&& run) {
  // A bare file name gets "./": the store's directory is then the working directory, not an
  // empty path that cannot be listed. A path where no store exists is refused.
  const std::filesystem::path lock = OSKEL_TRY(resolve_existing_store(path));
  auto store = open_store_namespace(lock);
  if (!store) return fail(command_failed("opening store", store.error()));
  Result<int, ConsoleCommandFailure> ran = run(*store);
  assembly::StoreNamespace::close(*store);
  store->release();
  if (!ran) return fail(command_failed(std::move(ran.error().action), ran.error().source));
  return {};
}

}  // namespace

Result<void, UtilityError> dispatch_command(Cli cli) {
  return std::visit(
      [](auto&& a) -> Result<void, UtilityError> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, BenchArgs>) {
          return bench_command(std::move(a), std::cout);
        } else if constexpr (std::is_same_v<A, CheckArgs>) {
          return check_command(std::move(a.path));
        } else if constexpr (std::is_same_v<A, RepairArgs>) {
          return repair_command(std::move(a.path), std::move(a.basename), a.metadata_only,
                                a.remove_2026_1_metadata);
        } else if constexpr (std::is_same_v<A, InspectArgs>) {
          return inspect_command(std::move(a.path));
        } else if constexpr (std::is_same_v<A, ExecArgs>) {
          a.colour = colours_for_standard_output();
          return with_assembled_store(a.path, [&](const runtime::NamespaceHandle& store) {
            return run_exec_command(store, a, std::cout);
          });
        } else if constexpr (std::is_same_v<A, ExportArgs>) {
          return export_command(std::move(a.path));
        } else if constexpr (std::is_same_v<A, FilterArgs>) {
          return filter_command(std::move(a.filter));
        } else if constexpr (std::is_same_v<A, GenerateArgs>) {
          ProgressLine progress = ProgressLine::on_standard_error();
          return generate_command(std::move(a.path), std::move(a.object), std::move(a.start),
                                  std::move(a.end), a.count, std::cout, progress.stream());
        } else if constexpr (std::is_same_v<A, IndexArgs>) {
          return index_list_command(std::move(std::get<ListArgs>(a.command).path));
        } else if constexpr (std::is_same_v<A, IngestArgs>) {
          const std::filesystem::path lock = OSKEL_TRY(resolve_existing_store(a.path));
          ProgressLine progress = ProgressLine::on_standard_error();
          auto ingested = ingest_clef_into_store(lock, a.object, a.input, progress.stream());
          progress.finish();
          if (ingested) return {};
          // The ingest names the step that failed; the step is the command's action.
          const Error& e = ingested.error();
          if (e.has_cause()) return fail(command_failed(e.message(), e.cause()));
          return fail(command_failed("ingesting CLEF", e));
        } else if constexpr (std::is_same_v<A, InitArgs>) {
          return init_command(std::move(a.path));
        } else if constexpr (std::is_same_v<A, MergeArgs>) {
          // Neither side is made by the merge: a mistyped path is refused before anything opens.
          OSKEL_TRY(resolve_existing_store(a.source));
          OSKEL_TRY(resolve_existing_store(a.path));
          return merge_command(std::move(a.source), std::move(a.path));
        } else if constexpr (std::is_same_v<A, OpenArgs>) {
          a.colour = colours_for_standard_output();
          return with_assembled_store(a.path, [&](const runtime::NamespaceHandle& store) {
            return run_open_command(store, a, std::cin, std::cout);
          });
        } else {
          static_assert(std::is_same_v<A, ParamArgs>);
          if (a.value) return param_set_command(std::move(a.path), std::move(a.key), *a.value);
          return param_show_command(std::move(a.path), std::move(a.key));
        }
      },
      std::move(cli.command));
}

std::string command_error_line(const UtilityError& error) {
  return std::string(kCommandErrorPrefix) + error_chain_text(error) + "\n";
}

void utility_main(int argc, char** argv) {
  runtime::enable_memory_tracking();
  // The engine's diagnostics have no emitter in the utility: whatever it reports is discarded.
  Cli cli = command_parse(argc, argv);
  auto result = dispatch_command(std::move(cli));
  std::cout.flush();
  if (result) return;
  std::fflush(stdout);
  const std::string line = command_error_line(result.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace oskel::tl
