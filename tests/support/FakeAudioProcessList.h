#pragma once

#include "platform/AudioProcessList.h"

#include <deque>
#include <mutex>

namespace pellomar {

// An audio process list that answers from a script: each listing takes the next queued answer, and the
// last one repeats once the queue is down to it. Safe to script from the test while a detector's queue lists.
class FakeAudioProcessList final : public AudioProcessList {
public:
    using Answer = std::optional<std::vector<AudioProcess>>;

    explicit FakeAudioProcessList(Answer first = std::vector<AudioProcess>{}) { answers_.push_back(std::move(first)); }

    void enqueue(Answer answer)
    {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }

    // How many listings were taken so far.
    int listings() const
    {
        std::lock_guard lock(mutex_);
        return listings_;
    }

    std::optional<std::vector<AudioProcess>> processes() override
    {
        std::lock_guard lock(mutex_);
        ++listings_;
        Answer answer = answers_.front();
        if (answers_.size() > 1)
            answers_.pop_front();
        return answer;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    int listings_ = 0;
};

} // namespace pellomar
