#pragma once

// Sleeping inside a task of the network runtime: on a timer of the task's own executor, so no
// thread is held while it waits. A task abandoned while it sleeps (its runner found its token
// set, see task_runner.h) has the timer's wait aborted and unwinds at once, whatever was left
// of the delay.

#include <chrono>
#include <functional>

#include "oskel/net/runtime.h"

namespace oskel::net {

// Waits `delay` (at once for none).
Task<void> sleep_for(std::chrono::milliseconds delay);

// Waits while `holds()` answers true, at most `limit` in all: it looks before every sleep of
// `look_every` (the last one shortened to what is left of the limit), and gives up once the
// sleeps add up to the limit. `look_every` must be positive.
Task<void> sleep_while(std::function<bool()> holds, std::chrono::milliseconds limit,
                       std::chrono::milliseconds look_every);

}  // namespace oskel::net
