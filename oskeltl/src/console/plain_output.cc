/*
 * Writes each row as comma-separated JSON on one line; an absent value leaves its place empty, so
 * later values keep their positions.
 */
#include "oskel/tl/console/plain_output.h"

#include "oskel/value/json/write.h"

namespace oskel::tl {

Result<void> PlainOutput::row(std::span<const value::Value> values) {
  line_.clear();
  bool first = true;
  for (const value::Value& v : values) {
    if (!first) line_ += ", ";
    first = false;
    if (v.is_present()) value::write_json_value(v, line_);
  }
  line_ += '\n';
  out_->write(line_.data(), static_cast<std::streamsize>(line_.size()));
  return {};
}

}  // namespace oskel::tl
