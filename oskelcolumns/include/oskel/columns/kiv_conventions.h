#pragma once

// Column paths as the columnar layer compares them. A path may be given as a list of segment texts
// (borrowed or owned: the user path of those segments), as an owned `ColumnPathBuf`, or as one
// borrowed name (the system path of that name); two paths are equal when their roots (`sys`,
// `usr`) and their segments are. The definitions a metric series span holds are collected by the
// dimension name scan (`collect_definition_names`, `collect_definition_name_texts`).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/columns/read/logical/logical_column.h"

namespace oskel::columns {

class ColumnPathView {
 public:
  ColumnPathView(std::span<const std::string_view> segments)  // NOLINT: a user path
      : system_(false), borrowed_(segments) {}
  ColumnPathView(const std::vector<std::string>& segments)  // NOLINT: a user path
      : system_(false), owned_(&segments) {}
  ColumnPathView(const ColumnPathBuf& path)  // NOLINT: the path itself
      : system_(path.kind == ColumnPathBuf::Kind::System),
        name_(path.name),
        owned_(system_ ? nullptr : &path.path) {}
  ColumnPathView(std::string_view name)  // NOLINT: a system path
      : system_(true), name_(name) {}

  bool system() const { return system_; }
  std::size_t size() const {
    if (system_) return 1;
    return owned_ ? owned_->size() : borrowed_.size();
  }
  std::string_view segment(std::size_t i) const {
    if (system_) return name_;
    return owned_ ? std::string_view((*owned_)[i]) : borrowed_[i];
  }

 private:
  bool system_;
  std::string_view name_;
  std::span<const std::string_view> borrowed_;
  const std::vector<std::string>* owned_ = nullptr;
};

bool column_paths_equal(ColumnPathView a, ColumnPathView b);

// The segments of a user path; none for a system path.
std::optional<std::vector<std::string>> usr_segments(ColumnPathBuf path);

// One segment copied from `text`, or no segment.
std::vector<std::string> single_segment_path(std::optional<std::string_view> text);

}  // namespace oskel::columns
