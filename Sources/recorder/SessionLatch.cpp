/*
 * Settles the race between a capture's end, the commit and the teardown by the order in which the
 * calls take the lock.
 */
#include "recorder/SessionLatch.h"

namespace pellomar {

bool SessionLatch::recordTerminal(const std::string& reason)
{
    std::lock_guard guard(lock_);
    if (tearingDown_)
        return false;
    if (!terminalReason_)
        terminalReason_ = reason;
    // Tells of the state, not of the storing: a second reason after the commit is dropped, yet
    // still gives true.
    return committed_;
}

std::optional<std::string> SessionLatch::tryCommit()
{
    std::lock_guard guard(lock_);
    if (terminalReason_)
        return terminalReason_;
    committed_ = true;
    return std::nullopt;
}

std::optional<std::string> SessionLatch::beginTeardown()
{
    std::lock_guard guard(lock_);
    tearingDown_ = true;
    return terminalReason_;
}

std::optional<std::string> SessionLatch::failureReason() const
{
    std::lock_guard guard(lock_);
    return terminalReason_;
}

} // namespace pellomar
