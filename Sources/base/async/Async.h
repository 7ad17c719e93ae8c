#pragma once

// The async runtime in one include: Task, spawn, SharedTask, Continuation, CancellationToken, sleepFor,
// SerialQueue and RepeatingTimer, awaitAsync, resumeOn, firstOf, runBlocking,
// runOn and blockOn.
//
// Rules it keeps: a coroutine continues on the context it awaited from, never inline on another thread; waiters
// released by someone are resumed through their context's loop, not from inside the releasing call.

#include "base/async/AwaitAsync.h"
#include "base/async/Blocking.h"
#include "base/async/Cancellation.h"
#include "base/async/Context.h"
#include "base/async/Continuation.h"
#include "base/async/Errors.h"
#include "base/async/FirstOf.h"
#include "base/async/SerialQueue.h"
#include "base/async/SharedTask.h"
#include "base/async/Sleep.h"
#include "base/async/Spawn.h"
#include "base/async/Task.h"
#include "base/async/TaskOutcome.h"
