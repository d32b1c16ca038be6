#pragma once

// "select": a one-shot conversion of an object's record source into the row source of a query
// vertex. The row sources belong to the query engine, which does not sit below this library; here
// the value is only the base every provider's conversion derives from, with the once-only guard
// they share. Each provider's conversion type adds its own operation that takes its source out.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {

class SelectConversion {
 public:
  virtual ~SelectConversion() = default;

 protected:
  // Marks the conversion done; a second conversion stops with "attempt to convert multiple
  // times".
  void mark_converted() {
    if (converted_) panic("attempt to convert multiple times");
    converted_ = true;
  }

 private:
  bool converted_ = false;
};

struct SelectCapability {
  static constexpr std::string_view kLabel = "select";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::select::SelectCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<SelectConversion>;
};

}  // namespace oskel::runtime
