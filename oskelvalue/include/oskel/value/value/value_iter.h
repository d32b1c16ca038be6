#pragma once

// Iteration over the elements of an array value, consumed by the iterator: an owned array's
// elements are moved out as stored (those not taken are released with the iterator); an array
// view's elements come back as views (the view mapping of Value::view), copying no text, object
// or array. Any other value iterates nothing.

#include <cstddef>

#include "oskel/value/value/value.h"

namespace oskel::value {

class ValueIter {
 public:
  explicit ValueIter(Value array) {
    if (!array.is_array()) return;
    end_ = array.as_elements().size();
    array_ = std::move(array);
  }

  // The next element, or the absent value after the last one.
  Value next() {
    if (pos_ >= end_) return Value::absent();
    const size_t i = pos_++;
    if (array_.kind() == Kind::Array) return std::move(array_.owned_elements()[i]);
    return array_.as_elements()[i].view();
  }

 private:
  Value array_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace oskel::value
