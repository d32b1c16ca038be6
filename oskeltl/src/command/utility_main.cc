#include "oskel/tl/command/utility_main.h"

#include <cstdlib>
#include <type_traits>
#include <utility>

#include "oskel/runtime/alloc.h"
#include "oskel/tl/command/filter_command.h"
#include "oskel/tl/command/init_command.h"

namespace oskel::tl {

namespace {

// The commands whose handlers this build does not hold yet.
UtilityError not_available(std::string_view name) {
  return UtilityError::invalid_arg("the `" + std::string(name) +
                                   "` command is not available in this build");
}

}  // namespace

Result<void, UtilityError> dispatch_command(Cli cli) {
  return std::visit(
      [](auto&& a) -> Result<void, UtilityError> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, BenchArgs>) {
          return fail(not_available("bench"));
        } else if constexpr (std::is_same_v<A, CheckArgs>) {
          return fail(not_available("check"));
        } else if constexpr (std::is_same_v<A, RepairArgs>) {
          return fail(not_available("repair"));
        } else if constexpr (std::is_same_v<A, InspectArgs>) {
          return fail(not_available("inspect"));
        } else if constexpr (std::is_same_v<A, ExecArgs>) {
          return fail(not_available("exec"));
        } else if constexpr (std::is_same_v<A, ExportArgs>) {
          return fail(not_available("export"));
        } else if constexpr (std::is_same_v<A, FilterArgs>) {
          return filter_command(std::move(a.filter));
        } else if constexpr (std::is_same_v<A, GenerateArgs>) {
          return fail(not_available("generate"));
        } else if constexpr (std::is_same_v<A, IndexArgs>) {
          return fail(not_available("index list"));
        } else if constexpr (std::is_same_v<A, IngestArgs>) {
          return fail(not_available("ingest"));
        } else if constexpr (std::is_same_v<A, InitArgs>) {
          return init_command(std::move(a.path));
        } else if constexpr (std::is_same_v<A, MergeArgs>) {
          return fail(not_available("merge"));
        } else if constexpr (std::is_same_v<A, OpenArgs>) {
          return fail(not_available("open"));
        } else {
          static_assert(std::is_same_v<A, ParamArgs>);
          return fail(not_available(a.value ? "param (change)" : "param (show)"));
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
  if (result) return;
  std::fflush(stdout);
  const std::string line = command_error_line(result.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace oskel::tl
