#pragma once

// Runs a task on another executor (a socket's strand, say) and waits for it, passing the waiting
// coroutine's cancellation on to it.
//
// Awaiting `co_spawn(io, task, use_awaitable)` directly is not safe here: when the waiter is
// cancelled from a thread outside `io`, the spawn forwards the cancellation by posting an emit of
// a signal that lives in the waiter's slot, and if the task ends before that post runs, its end
// frees the signal first (the post then writes freed memory). Here the signal is shared by the
// forwarding post and the task's slot, and both the forwarding and the task's end happen on
// `io`, which must be a strand: a cancellation that comes as the task ends finds either the task
// still listening or nothing to wake.

#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oskel/net/runtime.h"

namespace oskel::net {

template <class T>
Task<T> spawn_awaited(Executor io, Task<T> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot waiter = state.slot();
  if (waiter.is_connected()) {
    waiter.assign([signal, io](asio::cancellation_type type) {
      asio::dispatch(io, [signal, type] { signal->emit(type); });
    });
  }
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{waiter};
  co_return co_await asio::co_spawn(
      io, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace oskel::net
