#pragma once

// Waits of the recorder that must not hang it: a source that never answers (a hung sound server) is given up
// after a time limit. (The writer's last drain runs on the writer's queue, and blocking work such as measuring a
// take's audio goes through runBlocking, so the recorder's queue keeps serving other calls meanwhile.)

#include "base/async/Async.h"
#include "platform/AudioSources.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace pellomar::sourcewaits {

// `task`'s value, or none when `limit` (on the current context's clock) passed first; its exception passes on.
// A task given up on runs on, and `late` receives what it gives.
template <class T>
Task<std::optional<T>> withinLimit(Task<T> task, std::chrono::nanoseconds limit, std::function<void(T)> late = {})
{
    FirstOfOptions<T> options;
    options.late = std::move(late);
    co_return co_await firstOf(std::move(task), limit, std::move(options));
}

// Whether `task` ended within `limit`.
inline Task<bool> endsWithinLimit(Task<void> task, std::chrono::nanoseconds limit)
{
    const std::optional<std::monostate> ended = co_await firstOf(std::move(task), limit);
    co_return ended.has_value();
}

// Stops a capture within `limit`; the capture is kept until its stop has ended, even when that is later.
inline Task<void> stopKeeping(std::shared_ptr<AudioCapture> capture)
{
    co_await capture->stop();
}
inline Task<bool> stopWithinLimit(std::shared_ptr<AudioCapture> capture, std::chrono::nanoseconds limit)
{
    Task<void> stopping = stopKeeping(std::move(capture));
    co_return co_await endsWithinLimit(std::move(stopping), limit);
}

} // namespace pellomar::sourcewaits
