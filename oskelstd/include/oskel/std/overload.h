#pragma once

// One visitor from several lambdas, for std::visit over a variant:
//   std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v);

namespace oskel {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace oskel
