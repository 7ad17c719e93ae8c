#pragma once

#include "base/async/Task.h"

#include <string>

namespace pellomar {

// Starts `task` from the current context's loop (never inline, like a task the caller merely schedules); it
// owns itself until it ends. An exception escaping it is logged under `name` and goes no further;
// CancelledError is a normal end. To stop it later, give it a CancellationToken and keep the source.
void spawn(Task<void> task, std::string name = "task");

} // namespace pellomar
