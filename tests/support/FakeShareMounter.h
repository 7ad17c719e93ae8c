#pragma once

// A mounter whose mounts the test answers by hand, from its own thread, whenever it likes (also late).

#include "platform/ShareMounter.h"

#include <glib.h>

#include <mutex>
#include <vector>

namespace pellomar {

class FakeShareMounter final : public ShareMounter {
public:
    struct Call {
        std::string url;
        bool allowUI = false;
        std::function<void(Result)> done;
        std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
    };

    std::shared_ptr<Request> mount(const std::string& url, bool allowUI, std::function<void(Result)> done) override
    {
        std::shared_ptr<Request> request;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({url, allowUI, std::move(done)});
            if (!refuseToStart)
                request = std::make_shared<FakeRequest>(this, calls_.back().cancelled);
        }
        if (wake)
            g_main_context_wakeup(wake);
        return request;
    }

    std::size_t callCount() const
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    Call call(std::size_t index) const
    {
        std::lock_guard lock(mutex_);
        return calls_.at(index);
    }
    bool wasCancelled(std::size_t index) const
    {
        std::lock_guard lock(mutex_);
        return *calls_.at(index).cancelled;
    }
    // Answers mount `index`, on the calling thread.
    void answer(std::size_t index, Result result) { call(index).done(result); }

    bool refuseToStart = false;
    // A loop that waits for mounts to be asked for: woken at each.
    GMainContext* wake = nullptr;

private:
    class FakeRequest final : public Request {
    public:
        FakeRequest(FakeShareMounter* owner, std::shared_ptr<bool> cancelled) : owner_(owner), cancelled_(std::move(cancelled)) {}
        void cancel() override
        {
            std::lock_guard lock(owner_->mutex_);
            *cancelled_ = true;
        }

    private:
        FakeShareMounter* owner_;
        std::shared_ptr<bool> cancelled_;
    };

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

} // namespace pellomar
