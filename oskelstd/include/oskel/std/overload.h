#pragma once

// One visitor from several lambdas, for std::visit over a variant:
//   std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v);

namespace oskel {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers that do not yet deduce an aggregate's bases from its initialiser.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace oskel
