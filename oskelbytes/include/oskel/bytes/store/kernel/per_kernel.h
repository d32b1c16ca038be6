#pragma once

// One object of a kind per running store, made on first use and dropped when the store's kernel
// goes: for what a store's tick writers share from one commit to the next.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace oskel::bytes {

class Kernel;

template <class T>
class PerKernel {
 public:
  // The kernel's object, made on first use.
  T& of(const Kernel& kernel) {
    std::lock_guard lock(mu_);
    std::unique_ptr<T>& object = by_kernel_[&kernel];
    if (!object) object = std::make_unique<T>();
    return *object;
  }
  // Destroys the kernel's object, if it has one, outside the lock, so that other stores are not
  // held up by its end.
  void drop(const Kernel& kernel) {
    std::unique_ptr<T> dropped;
    std::lock_guard lock(mu_);
    auto it = by_kernel_.find(&kernel);
    if (it == by_kernel_.end()) return;
    dropped = std::move(it->second);
    by_kernel_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<const Kernel*, std::unique_ptr<T>> by_kernel_;
};

}  // namespace oskel::bytes
