#pragma once

// The one piece of recorder state that the capture threads touch. A start makes one when it begins building its
// capture; the writer's queue, the microphone's and the system audio's threads record their terminal reason in it.
// Under one lock it settles, once per event, whether the event comes before the commit (the start fails), after it
// (the recording is interrupted) or after the teardown began (it is ignored). It never resets.

#include <mutex>
#include <optional>
#include <string>

namespace pellomar {

class SessionLatch {
public:
    SessionLatch() = default;
    SessionLatch(const SessionLatch&) = delete;
    SessionLatch& operator=(const SessionLatch&) = delete;

    // Keeps the first reason recorded before the teardown. True when the recording is committed and its teardown
    // has not begun: the caller then schedules the interruption.
    bool recordTerminal(const std::string& reason);
    // Commits unless a reason is stored, which it then returns.
    std::optional<std::string> tryCommit();
    // From now on nothing is stored or scheduled; returns the reason stored before.
    std::optional<std::string> beginTeardown();
    // The stored reason; reading it changes nothing.
    std::optional<std::string> failureReason() const;

private:
    mutable std::mutex lock_;
    bool committed_ = false;
    bool tearingDown_ = false;
    std::optional<std::string> terminalReason_;
};

} // namespace pellomar
