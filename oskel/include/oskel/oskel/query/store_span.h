#pragma once

// A diagnostics span of the store layer (target "oskel::store"): its message template, the
// properties recorded on it, and where it is in its life (entered, exited, completed). The
// store's entry points open one per call and record the failure text on it as the property
// "error"; a caller that wants to look at a span after the call runs the entry point's body on
// a span of its own.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::query {

class StoreSpan {
 public:
  static constexpr std::string_view kTarget = "oskel::store";

  // A span with its template and one first property (the template's placeholder).
  StoreSpan(std::string_view message_template, std::string_view property, std::string value)
      : message_template_(message_template) {
    record(property, std::move(value));
  }

  std::string_view target() const { return kTarget; }
  std::string_view message_template() const { return message_template_; }

  void enter() { entered_ = true; }
  void exit() { exited_ = true; }
  void complete() { completed_ = true; }
  // Records `name`, replacing an earlier value of it.
  void record(std::string_view name, std::string value);

  // The value of property `name`, or null.
  const std::string* property(std::string_view name) const;
  bool entered() const { return entered_; }
  bool exited() const { return exited_; }
  bool completed() const { return completed_; }

 private:
  std::string_view message_template_;
  std::vector<std::pair<std::string, std::string>> properties_;
  bool entered_ = false;
  bool exited_ = false;
  bool completed_ = false;
};

}  // namespace oskel::query
