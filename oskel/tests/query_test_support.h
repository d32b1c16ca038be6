#pragma once

// What the store tests share: a fresh directory removed with everything in it at the end, and a
// sink that keeps each row as one line of its values' JSON texts ("-" for an absent value).

#include <stdlib.h>

#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/value.h"

namespace oskel::test_support {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oskel-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct CollectRows final : value::RowSink {
  Result<value::RowAnswer> take_values(std::span<const value::Value> row) override {
    std::string line;
    for (const value::Value& v : row) {
      line += (line.empty() ? "" : " ") +
              (v.is_absent() ? std::string("-") : value::write_json_string(v));
    }
    rows.push_back(std::move(line));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> take_frame(value::DataFrameRow) override { return value::RowAnswer::Stop; }
  std::vector<std::string> rows;
};

}  // namespace oskel::test_support
