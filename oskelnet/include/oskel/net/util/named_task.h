#pragma once

// Named tasks and services: how the long-running work of the cluster network runs. A task runs
// its future once; a service makes a fresh run from its factory again and again, after a delay
// that grows with the runs ended since the start or since the last clean run. Neither lets a
// failure end the process or pass unnoticed: an error or a panic (`oskel::Panic`, or anything
// else thrown, reported as "unknown panic") is counted in the network metrics and reported as
// an event that names the task or service by its description. Both stop when their token is
// found set (see task_runner.h), reporting "network task {description} was canceled by {ct}" or
// "network service {description} was canceled by {ct}" at the debug level.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/net/runtime.h"
#include "oskel/net/util/oneshot.h"
#include "oskel/net/util/task_runner.h"
#include "oskel/std/error.h"

namespace oskel::net {

// The text that names a task or service in every report: a fixed text, or one formatted when
// the task starts ("websocket {} driver").
class TaskDescription {
 public:
  static TaskDescription fixed(std::string_view text) { return TaskDescription(text); }
  static TaskDescription owned(std::string text) {
    return TaskDescription(std::make_shared<const std::string>(std::move(text)));
  }
  std::string_view text() const { return owned_ ? std::string_view(*owned_) : fixed_; }

 private:
  explicit TaskDescription(std::string_view text) : fixed_(text) {}
  explicit TaskDescription(std::shared_ptr<const std::string> text) : owned_(std::move(text)) {}
  std::string_view fixed_;
  std::shared_ptr<const std::string> owned_;
};

// What a task or a service run yields: success, or an error that renders as its message.
using TaskFuture = Task<Result<void>>;
using ServiceFactory = std::function<TaskFuture()>;

// How a service waits before its next run; the default sleeps on the runtime's timer.
using RestartSleep = std::function<Task<void>(std::chrono::milliseconds)>;

struct ServiceOptions {
  RestartSleep sleep;
};

// The delay before the next run when `n` runs have ended since the start or the last clean run
// (that run included): min(trunc(3500 × ln n), 60000) milliseconds.
std::chrono::milliseconds service_restart_delay(std::uint64_t n) noexcept;

// The end of a spawned task, as its spawner may await it.
using JoinHandle = OneshotReceiver<bool>;

// A running service: its token and the end of its task. Dropping the handle cancels the token
// (it does not wait for the task); `stop_service` cancels and waits.
class ServiceHandle {
 public:
  ServiceHandle(CancellationToken token, std::optional<JoinHandle> join)
      : token_(std::move(token)), join_(std::move(join)) {}
  ServiceHandle(ServiceHandle&& other) noexcept
      : token_(std::exchange(other.token_, std::nullopt)), join_(std::move(other.join_)) {}
  ServiceHandle& operator=(ServiceHandle&& other) noexcept {
    if (this != &other) {
      if (token_) token_->cancel();
      token_ = std::exchange(other.token_, std::nullopt);
      join_ = std::move(other.join_);
    }
    return *this;
  }
  ~ServiceHandle() {
    if (token_) token_->cancel();
  }

  // Cancels the service's token (it stops at its next sampling tick).
  void cancel() const {
    if (token_) token_->cancel();
  }
  // The join handle, taken out (none when already taken or never given).
  std::optional<JoinHandle> take_join() { return std::exchange(join_, std::nullopt); }

 private:
  std::optional<CancellationToken> token_;
  std::optional<JoinHandle> join_;
};

// Starts a task on `ex` (a strand of the network runtime; `new_strand` gives a fresh one) and
// returns at once: nobody waits for it.
void spawn_named_task(const Executor& ex, TaskDescription description, CancellationToken token,
                      TaskFuture future);

// Starts a service on `ex`.
ServiceHandle spawn_service(const Executor& ex, TaskDescription description,
                            CancellationToken token, ServiceFactory factory,
                            ServiceOptions options = {});

// Cancels the service's token and waits until its task has ended, whatever its end. Never
// fails.
Task<void> stop_service(ServiceHandle handle);

// The bodies the spawners run, exposed for callers that run them inside their own task.
// Polls `future` to its end, catching panics, and counts and reports a failure.
Task<void> run_named_task(TaskDescription description, TaskFuture future);
// The endless loop of runs and restart delays of a service.
Task<void> run_service(TaskDescription description, ServiceFactory factory, ServiceOptions options);

}  // namespace oskel::net
