#pragma once

// A shared cancellation flag. Copies are handles to the same flag; once set it stays set.
// Reads and writes are relaxed: a thread may see the flag one check late, never wrongly.

#include <atomic>
#include <memory>
#include <string>

namespace oskel::runtime {

class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const noexcept { flag_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const noexcept { return flag_->load(std::memory_order_relaxed); }

  // Whether both handles share one flag.
  bool same_as(const CancellationToken& other) const noexcept { return flag_ == other.flag_; }

  // The address of the shared flag: the same for every handle of one token, so it names the
  // token (not its state) in diagnostics.
  const void* identity() const noexcept { return flag_.get(); }

  // "CancellationToken(false)" / "CancellationToken(true)"
  std::string debug_string() const {
    return is_cancelled() ? "CancellationToken(true)" : "CancellationToken(false)";
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The token of the task the calling thread is working for, when the stage running it set one:
// long waits inside evaluation (the `delay` built-in) watch it. Null when none is set.
const CancellationToken* current_cancellation() noexcept;

// Sets the calling thread's current token for its lifetime and restores the previous one after.
// The token must outlive the scope.
class CurrentCancellationScope {
 public:
  explicit CurrentCancellationScope(const CancellationToken& token) noexcept;
  ~CurrentCancellationScope();
  CurrentCancellationScope(const CurrentCancellationScope&) = delete;
  CurrentCancellationScope& operator=(const CurrentCancellationScope&) = delete;

 private:
  const CancellationToken* previous_;
};

}  // namespace oskel::runtime
