#pragma once

// Values for the console tests, read from JSON text that the holder keeps alive.

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/value/value.h"

namespace oskel::tl::testing {

class JsonValues {
 public:
  // The value of `json`; it lives as long as this holder.
  const value::Value& of(std::string_view json) {
    texts_.emplace_back(json);
    auto parsed = value::parse_json_bytes(texts_.back());
    EXPECT_TRUE(parsed) << json;
    values_.push_back(parsed ? std::move(*parsed) : value::Value());
    return values_.back();
  }
  // A row of values read from JSON texts; an empty text stands for an absent value.
  std::vector<value::Value> row(std::initializer_list<std::string_view> jsons) {
    std::vector<value::Value> out;
    for (std::string_view j : jsons)
      out.push_back(j.empty() ? value::Value::absent() : of(j).view());
    return out;
  }

 private:
  std::deque<std::string> texts_;
  std::deque<value::Value> values_;
};

}  // namespace oskel::tl::testing
