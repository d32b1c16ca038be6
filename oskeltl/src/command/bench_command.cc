#include "oskel/tl/command/bench_command.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <ostream>
#include <utility>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/alloc.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/tl/console/exec_command.h"
#include "oskel/std/saturate.h"
#include "oskel/std/u128.h"
#include "oskel/tl/console/table.h"
#include "oskel/tl/console/white_space.h"
#include "oskel/tl/operation/oskel_stats.h"
#include "oskel/tl/operation/store_location.h"
#include "oskel/tl/operation/store_open.h"

extern char** environ;

namespace oskel::tl {

const std::string_view kDefaultBenchCases =
    "select count(*) from stream\r\n"
    "select count(*) from stream where true\r\n"
    "select count(*) from stream where coalesce(test, true)\r\n"
    "select count(*) from stream where false\r\n"
    "select true from stream where contains(@x, 'System')\r\n"
    "select true from stream where contains_ci(@x, 'System')\r\n"
    "select true from stream where contains(@x, 'likely')\r\n"
    "select true from stream where contains_ci(@x, 'liKely')\r\n"
    "select true from stream where contains(@m, 'test')\r\n"
    "select true from stream where contains(@m, 'affected')\r\n"
    "select true from stream where contains(Sql, 'affected') or contains(Sql, 'affected')\r\n"
    "select true from stream where contains(@m, 'affected') or contains(@x, 'affected')\r\n"
    "select count(*) from stream where contains(coalesce(@m, @mt), 'test')\r\n"
    "select true from stream where OrderId = '3a313b33-9b38-416a-b98e-6874bf93e473'\r\n"
    "select count(*) from stream where match(@m, 'test')\r\n"
    "select count(*) from stream where match(coalesce(@m, @mt), 'test')\r\n"
    "select this() from stream\r\n"
    "select this() from stream where true\r\n"
    "select @mt from stream where @l = 'Error'\r\n"
    "select coalesce(this(),1) from stream\r\n"
    "select this() from stream where coalesce(true,1)\r\n"
    "select Elapsed from stream where @i = 2568106828\r\n"
    "select Elapsed from stream where @mt = 'HTTP {Method} {RequestPath} responded {StatusCode} "
    "in {Elapsed:0.000} ms'\r\n"
    "select RequestPath from stream where Elapsed > 1000\r\n"
    "select ProductCode from stream where isdefined(ProductCode)\r\n"
    "select true from stream where ProductCode <> null or Elapsed <> null or @mt = 'HTTP "
    "{Method} {RequestPath} responded {StatusCode} in {Elapsed:0.000} ms' or CustomerId <> null "
    "or EmailAddress <> null\r\n"
    "select count(*) from stream group by @l\r\n"
    "select percentile(Elapsed, 90) from stream\r\n"
    "select distinct ProductCode from stream\r\n"
    "select interval(0, 36000000000, timestamp(id())), count(*) from stream group by "
    "interval(0, 36000000000, timestamp(id()))\r\n"
    "select interval(0, 36000000000, timestamp(id())), count(*) from stream group by "
    "interval(0, 36000000000, timestamp(id()))\r\n";

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTableWidth = 150;

struct CaseSummary {
  std::uint32_t number = 0;
  Measurement compile;
  Measurement query;
  Measurement total;
  std::uint64_t hits = 0;
};

std::string two_decimals(double v, std::string_view unit) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.2f ", v);
  return std::string(text, static_cast<std::size_t>(n)) + std::string(unit);
}

std::string scaled_time(std::uint64_t ns) {
  if (ns < 1'000) return two_decimals(static_cast<double>(ns), "ns");
  if (ns < 1'000'000) return two_decimals(static_cast<double>(ns) / 1e3, "\u03bcs");
  if (ns < 1'000'000'000) return two_decimals(static_cast<double>(ns) / 1e6, "ms");
  return two_decimals(static_cast<double>(ns) / 1e9, "s");
}

std::uint64_t nanoseconds(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Error pre_measure_error(std::string message) {
  return UtilityError::invalid_arg(std::move(message)).to_error();
}

// The exit status text of a child: "exit code: N" (hexadecimal with "0x" when its top bit is
// set), or "signal: N" for a child ended by a signal.
std::string exit_status_text(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : status;
  if (static_cast<std::uint32_t>(code) & 0x8000'0000u) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + text;
  }
  return "exit code: " + std::to_string(code);
}

// `sh -c <text>` with the utility's own standard streams, waited for.
Result<void, UtilityError> run_pre_measure(const std::string& text) {
  std::string program = "sh";
  std::string flag = "-c";
  std::string script = text;
  char* argv[] = {program.data(), flag.data(), script.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ);
  if (spawned != 0) {
    return fail(command_failed("pre-measurement", io_error_from_errno(spawned)));
  }
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno == EINTR) continue;
    return fail(command_failed("pre-measurement", io_error_from_errno(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(command_failed("pre-measurement",
                             pre_measure_error(text + " failed with " + exit_status_text(status))));
}

Result<std::vector<std::string>, UtilityError> collect_cases(const BenchArgs& args,
                                                             std::ostream& out) {
  if (args.case_) return std::vector<std::string>{std::string(trim_white_space(*args.case_))};
  if (args.cases_path) {
    out << "loading cases from " << *args.cases_path << "...\n";
    out.flush();
    auto text = read_text_file(*args.cases_path);
    if (!text) return fail(command_failed("reading cases", text.error()));
    return split_cases(*text);
  }
  return split_cases(kDefaultBenchCases);
}

Result<void, UtilityError> run_case(const runtime::NamespaceHandle& store, const BenchArgs& args,
                                    std::uint32_t number, const std::string& text,
                                    std::ostream& out, CaseSummary& summary) {
  out << case_label(number) << text << "... ";
  out.flush();

  CountingRowSink counter;
  if (auto ran = execute_statement(store, text, counter); !ran) {
    return fail(command_failed("reading", ran.error()));
  }

  std::vector<std::uint64_t> compile, query, total;
  compile.reserve(args.runs);
  query.reserve(args.runs);
  total.reserve(args.runs);
  for (std::uint64_t run = 0; run < args.runs; ++run) {
    if (args.pre_measure) {
      out.flush();
      OSKEL_TRY(run_pre_measure(*args.pre_measure));
    }
    // The run counts its allocations on an account of its own, as a host's cursor does; the
    // working-set checks (and so what the rowset cache keeps) then see the same figures.
    runtime::ThreadAllocationAccount account;
    const Clock::time_point t0 = Clock::now();
    auto running = query::begin_query(store, text, runtime::CancellationToken());
    if (!running) return fail(command_failed("compiling query", running.error()));
    const Clock::time_point t1 = Clock::now();
    const Clock::time_point t2 = Clock::now();
    DiscardingRowSink sink;
    {
      runtime::AttachedAccount attached(account);
      if (auto r = running->root().run_to_completion(sink); !r) {
        return fail(command_failed("running query", r.error()));
      }
    }
    running->set_done();
    const Clock::time_point t3 = Clock::now();
    compile.push_back(nanoseconds(t1 - t0));
    query.push_back(nanoseconds(t3 - t2));
    total.push_back(nanoseconds(t1 - t0) + nanoseconds(t3 - t2));
  }
  summary.number = number;
  summary.compile = measure_percentile(compile, args.runs, args.percentile);
  summary.query = measure_percentile(query, args.runs, args.percentile);
  summary.total = measure_percentile(total, args.runs, args.percentile);
  summary.hits = counter.count();
  const auto part = [](const Measurement& m) {
    return std::to_string(m.value) + " ns (+" + std::to_string(m.above) + "/-" +
           std::to_string(m.below) + " ns)";
  };
  out << "compile: " << part(summary.compile) << " query: " << part(summary.query)
      << " total: " << part(summary.total) << "\n";
  out.flush();
  return {};
}

Result<void, UtilityError> bench_store(const runtime::NamespaceHandle& store, const BenchArgs& args,
                                       const std::vector<std::string>& cases, std::ostream& out) {
  const StreamStatistics stats = OSKEL_TRY(collect_stream_statistics(store, args.object));
  if (stats.data_bytes == 0) return fail(UtilityError::invalid_arg("source store is empty"));
  out << "\n"
      << "store:                " << args.path << "\n"
      << "object:               " << args.object << "\n"
      << "events (count):       " << stats.events << "\n"
      << "value data (bytes):   " << stats.data_bytes << "\n"
      << "timestamp range:      " << format_u128(stats.min_id) << ".." << format_u128(stats.max_id)
      << "\n"
      << "runs:                 " << args.runs << "\n"
      << "percentile:           p" << args.percentile << "th\n"
      << "\n"
      << "running " << cases.size() << " case(s)...\n"
      << "\n";
  out.flush();

  std::vector<CaseSummary> summaries;
  summaries.reserve(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    CaseSummary summary;
    OSKEL_TRY(run_case(store, args, static_cast<std::uint32_t>(i + 1), cases[i], out, summary));
    summaries.push_back(summary);
  }

  Table table(kTableWidth);
  const std::string p = std::to_string(args.percentile);
  (void)table.push_row({Painted::plain("case"), Painted::plain("compile p" + p + "th (+/-)"),
                        Painted::plain("query p" + p + "th (+/-)"),
                        Painted::plain("total p" + p + "th (+/-)"), Painted::plain("tp (events)"),
                        Painted::plain("tp (hits)"), Painted::plain("hits"),
                        Painted::plain("tp (data)")});
  for (const CaseSummary& s : summaries) {
    const std::uint64_t q = s.query.value;
    const u128 share = u128(s.hits) * 100 / u128(std::max<std::uint64_t>(stats.events, 1));
    (void)table.push_row(
        {Painted::plain(std::to_string(s.number)), Painted::plain(format_measurement(s.compile)),
         Painted::plain(format_measurement(s.query)), Painted::plain(format_measurement(s.total)),
         Painted::plain(std::to_string(per_second(stats.events, q))),
         Painted::plain(std::to_string(per_second(s.hits, q))), Painted::plain(format_u128(share)),
         Painted::plain(format_data_size(per_second(stats.data_bytes, q)))});
  }
  std::string text;
  table.fmt(text, false);
  out << "\n" << text << "\n";
  out.flush();
  return {};
}

}  // namespace

Measurement measure_percentile(std::vector<std::uint64_t>& times, std::uint64_t runs,
                               std::uint64_t percentile) {
  std::sort(times.begin(), times.end());
  const double product = static_cast<double>(runs) * (static_cast<double>(percentile) / 100.0);
  const std::uint64_t index = saturate_to_u64(product) - 1;
  Measurement m;
  m.value = index < times.size() ? times[index] : times.front();
  m.above = times.back() - m.value;
  m.below = m.value - times.front();
  return m;
}

std::string format_measurement(const Measurement& m) {
  return scaled_time(m.value) + " (+" + scaled_time(m.above) + "/-" + scaled_time(m.below) + ")";
}

std::string format_data_size(std::uint64_t v) {
  if (v < 1'000) return two_decimals(static_cast<double>(v), "B");
  if (v < (std::uint64_t{1} << 20)) return two_decimals(static_cast<double>(v) / 1024.0, "kB");
  if (v < (std::uint64_t{1} << 30)) {
    return two_decimals(static_cast<double>(v) / 1048576.0, "MB");
  }
  return two_decimals(static_cast<double>(v) / 1073741824.0, "GB");
}

std::uint64_t per_second(std::uint64_t amount, std::uint64_t query_nanoseconds) {
  const u128 rate =
      u128(amount) * 1'000'000'000u / u128(std::max<std::uint64_t>(query_nanoseconds, 1));
  const u128 cap = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate > cap ? cap : rate);
}

std::string case_label(std::uint64_t number) {
  char label[40];
  const int n =
      std::snprintf(label, sizeof label, "(case %03llu) ", static_cast<unsigned long long>(number));
  return std::string(label, static_cast<std::size_t>(n));
}

std::vector<std::string> split_cases(std::string_view text) {
  std::vector<std::string> cases;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    const std::string_view piece =
        trim_white_space(text.substr(start, feed == std::string_view::npos ? feed : feed - start));
    if (!piece.empty()) cases.emplace_back(piece);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return cases;
}

Result<value::RowAnswer> DiscardingRowSink::push_row(std::span<const value::Value> row) {
  std::string buffer;
  buffer.reserve(hint_.record(previous_length_));
  value::dataframe_write_row(row, buffer);
  previous_length_ = buffer.size();
  return value::RowAnswer::Continue;
}

Result<value::RowAnswer> DiscardingRowSink::push_encoded_row(value::EncodedRow&& row) {
  previous_length_ = row.bytes().size();
  value::EncodedRow released = std::move(row);
  return value::RowAnswer::Continue;
}

Result<value::RowAnswer> CountingRowSink::push_row(std::span<const value::Value>) {
  ++count_;
  return value::RowAnswer::Continue;
}

Result<value::RowAnswer> CountingRowSink::push_encoded_row(value::EncodedRow&& row) {
  OSKEL_TRY(decoder_.push_encoded_row(std::move(row)));
  ++count_;
  return value::RowAnswer::Continue;
}

Result<void, UtilityError> bench_command(BenchArgs args, std::ostream& out) {
  if (args.runs == 0) {
    return fail(UtilityError::invalid_arg("at least one run must be executed"));
  }
  const std::vector<std::string> cases = OSKEL_TRY(collect_cases(args, out));
  out << "analyzing store at " << args.path << "\n";
  out.flush();
  const std::filesystem::path lock = OSKEL_TRY(resolve_existing_store(args.path));
  auto store = open_store_namespace(lock);
  if (!store) return fail(command_failed("opening store", store.error()));
  Result<void, UtilityError> result = bench_store(*store, args, cases, out);
  assembly::StoreNamespace::close(*store);
  store->release();
  return result;
}

}  // namespace oskel::tl
