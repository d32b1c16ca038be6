/*
 * Runs named background work and turns its failures into counters and events. A task runs once; a
 * service is made anew by its factory after every end, with a delay that grows with consecutive
 * failures. Both go through `poll_catching`, which reduces errors and panics to a kind and a text
 * but lets the unwinding of a cancelled body pass. The outer bodies race the work against a token
 * and report a cancellation, and a service also signals its end through a one-shot that
 * `stop_service` waits for.
 */
#include "oskel/net/util/named_task.h"

#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "oskel/net/events.h"
#include "oskel/net/metrics.h"
#include "oskel/net/util/sleep.h"
#include "oskel/std/panic.h"
#include "oskel/std/saturate.h"

namespace oskel::net {
namespace {

// How one poll of a task future ended.
struct FutureEnd {
  enum class Kind { kSuccess, kError, kPanic } kind = Kind::kSuccess;
  std::string text;  // the error's message or the panic's
};

// Polls `future` to its end; a panic becomes its text. The unwinding of a cancelled future is
// passed on: it is how the runner abandons a body.
Task<FutureEnd> poll_catching(TaskFuture future) {
  // Carries the exception out of the handler, because `co_await` is not allowed inside a `catch`
  // block.
  std::exception_ptr thrown;
  FutureEnd end;
  try {
    Result<void> r = co_await std::move(future);
    if (!r) end = {FutureEnd::Kind::kError, r.error().full_message()};
  } catch (const Panic& p) {
    end = {FutureEnd::Kind::kPanic, p.message()};
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    const auto state = co_await asio::this_coro::cancellation_state;
    // Only a cancelled coroutine passes the exception on. Without a cancellation the same
    // exception counts as a panic, so a service survives it and restarts.
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(thrown);
    end = {FutureEnd::Kind::kPanic, "unknown panic"};
  }
  co_return end;
}

void report(EventLevel level, std::string_view message_template, const TaskDescription& d,
            std::string err) {
  emit_event(level, kUtilTarget, message_template,
             {{"description", std::string(d.text())},
              {"err", std::move(err)},
              {"lvl", std::string(event_level_name(level))}});
}

void report_canceled(std::string_view message_template, const TaskDescription& d,
                     const CancellationToken& token) {
  emit_event(EventLevel::kDebug, kUtilTarget, message_template,
             {{"description", std::string(d.text())}, {"ct", token_display(token)}});
}

Task<void> task_outer_body(TaskDescription description, CancellationToken token,
                           TaskFuture future) {
  // The description is copied into the inner task because the report below still needs it.
  const RunOutcome<void> outcome =
      co_await run_until_canceled(token, run_named_task(description, std::move(future)));
  if (outcome.canceled) {
    report_canceled("network task {description} was canceled by {ct}", description, token);
  }
}

Task<void> service_outer_body(TaskDescription description, CancellationToken token,
                              ServiceFactory factory, ServiceOptions options) {
  const RunOutcome<void> outcome = co_await run_until_canceled(
      token, run_service(description, std::move(factory), std::move(options)));
  if (outcome.canceled) {
    report_canceled("network service {description} was canceled by {ct}", description, token);
  }
}

}  // namespace

std::chrono::milliseconds service_restart_delay(std::uint64_t n) noexcept {
  // The delay is 3.5 s times the natural logarithm of `n`: 0 ms for 1, 2426 ms for 2, 8059 ms for
  // 10. The cap of 60 s is reached near 28 million. `run_service` passes 1 or more, which keeps
  // the logarithm from going negative.
  std::uint64_t ms = saturate_to_u64(3500.0 * std::log(static_cast<double>(n)));
  if (ms > 60000) ms = 60000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Task<void> run_named_task(TaskDescription description, TaskFuture future) {
  const FutureEnd end = co_await poll_catching(std::move(future));
  switch (end.kind) {
    case FutureEnd::Kind::kSuccess: break;
    case FutureEnd::Kind::kError:
      count(NetMetric::kTaskErr);
      report(EventLevel::kWarn, "network task {description} failed", description, end.text);
      break;
    case FutureEnd::Kind::kPanic:
      count(NetMetric::kTaskPanic);
      report(EventLevel::kError, "network task {description} panicked", description, end.text);
      break;
  }
}

// The loop has no exit of its own: even a successful end leads to another run, and only an
// exception, such as the unwinding of a cancellation, leaves it.
Task<void> run_service(TaskDescription description, ServiceFactory factory,
                       ServiceOptions options) {
  std::uint64_t restarts = 0;
  for (;;) {
    const FutureEnd end = co_await poll_catching(factory());
    switch (end.kind) {
      // Reset to 0 here and raised to 1 below, so a run after a success starts with no delay. The
      // first failure after that also restarts at once, and the second in a row waits 2426 ms.
      case FutureEnd::Kind::kSuccess: restarts = 0; break;
      case FutureEnd::Kind::kError:
        count(NetMetric::kServiceRestartErr);
        report(EventLevel::kWarn, "network service {description} failed", description, end.text);
        break;
      case FutureEnd::Kind::kPanic:
        count(NetMetric::kServiceRestartPanic);
        report(EventLevel::kError, "network service {description} panicked", description, end.text);
        break;
    }
    ++restarts;
    const std::chrono::milliseconds delay = service_restart_delay(restarts);
    if (options.sleep) {
      co_await options.sleep(delay);
    } else {
      co_await sleep_for(delay);
    }
  }
}

void spawn_named_task(const Executor& ex, TaskDescription description, CancellationToken token,
                      TaskFuture future) {
  // The handler drops whatever exception leaves the body; errors and panics of `future` have been
  // reported by then.
  asio::co_spawn(ex, task_outer_body(std::move(description), std::move(token), std::move(future)),
                 [](std::exception_ptr) {});
}

ServiceHandle spawn_service(const Executor& ex, TaskDescription description,
                            CancellationToken token, ServiceFactory factory,
                            ServiceOptions options) {
  auto [sender, receiver] = make_oneshot<bool>();
  // The token is copied into the body because the handle takes the original below. The completion
  // handler runs after a return and after an exception alike, so a joiner is released either way.
  asio::co_spawn(
      ex, service_outer_body(std::move(description), token, std::move(factory), std::move(options)),
      [sender = std::make_shared<OneshotSender<bool>>(std::move(sender))](std::exception_ptr) {
        sender->send(true);
      });
  return ServiceHandle(std::move(token), std::move(receiver));
}

namespace {
Task<void> await_join(std::optional<JoinHandle> join) {
  // With no join handle to wait for, this finishes at once.
  if (join) (void)co_await join->receive();
}
}  // namespace

Task<void> stop_service(ServiceHandle handle) {
  // Cancels during the call itself, since this function is not a coroutine: the service is told to
  // stop even if the returned task is never awaited. Awaiting it only adds the wait for the end.
  handle.cancel();
  std::optional<JoinHandle> join = handle.take_join();
  return await_join(std::move(join));
}

}  // namespace oskel::net
