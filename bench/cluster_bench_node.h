/*
 * Opens a store with cluster options in a fresh temporary directory and runs statement text
 * against it, giving each row back as one string. The constructor makes the directory, opens the
 * namespace on a random loopback endpoint and reads the instance id; the destructor undoes this in
 * reverse. Callers splice `id`, through `decimal`, and `uri` into the statements that introduce
 * nodes to each other.
 */
#pragma once

// A clustered store in this process for the cluster benchmarks: its own temporary directory and
// loopback address, two workers, and its statements run to their rows. Any failure stops the
// program: a benchmark has nothing sensible to measure after one.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/write.h"

namespace oskel::bench {

inline std::filesystem::path bench_temp_dir(std::string_view prefix) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable string.
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// Random octets and a port from 20000 to 60000 make it unlikely that nodes alive at once share an
// endpoint.
inline std::string random_loopback_address() {
  std::random_device rd;
  std::mt19937 g(rd());
  std::uniform_int_distribution<int> octet(1, 254), port(20000, 60000);
  return "127." + std::to_string(octet(g)) + "." + std::to_string(octet(g)) + "." +
         std::to_string(octet(g)) + ":" + std::to_string(port(g));
}

inline std::string decimal(u128 v) {
  std::string out;
  append_u128(out, v);
  return out;
}

struct ClusterBenchNode {
  std::filesystem::path dir;
  std::string uri = "ws://" + random_loopback_address();
  runtime::NamespaceHandle ns;
  u128 id = 0;

  ClusterBenchNode(std::string_view dir_prefix, std::string_view key) : dir(bench_temp_dir(dir_prefix)) {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.cluster.emplace();
    o.cluster->store_path = dir / "s.oskel";
    o.cluster->listen_endpoint = uri;
    o.cluster->authentication_key.assign(key.begin(), key.end());
    auto opened = assembly::StoreNamespace::open(o);
    if (!opened) std::abort();
    ns = std::move(*opened);
    // Readable only once the namespace is open.
    id = (*cluster::storage_engine_of(ns.weak()))->instance_id().to_u128();
  }
  // The store is closed and its handle released before its files are deleted. The error code keeps
  // a failed removal from throwing out of the destructor.
  ~ClusterBenchNode() {
    assembly::StoreNamespace::close(ns);
    ns.release();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A copy would share `dir`, and the first destructor to run would delete it under the other.
  ClusterBenchNode(const ClusterBenchNode&) = delete;
  ClusterBenchNode& operator=(const ClusterBenchNode&) = delete;

  // The rows of `text` as JSON texts (an absent value as "-"); a failed query stops the program.
  std::vector<std::string> rows(const std::string& text) {
    struct Sink final : value::RowSink {
      std::vector<std::string> rows;
      Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
        std::string line;
        // Values are joined without a separator: 1 and an absent value give "1-".
        for (const auto& v : row) line += v.is_absent() ? "-" : value::write_json_string(v);
        rows.push_back(line);
        return value::RowAnswer::Continue;
      }
      Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
        return value::RowAnswer::Stop;
      }
    } sink;
    auto q = query::begin_query(ns, text, runtime::CancellationToken());
    if (!q) std::abort();
    // One step may not finish the query, so steps repeat into the same sink until Finished.
    for (;;) {
      Result<value::StreamStep> step = q->run_step(sink);
      if (!step) {
        std::fprintf(stderr, "%s on %s: %s\n", text.c_str(), uri.c_str(),
                     step.error().full_message().c_str());
        std::abort();
      }
      if (*step == value::StreamStep::Finished) break;
    }
    return sink.rows;
  }
};

}  // namespace oskel::bench
