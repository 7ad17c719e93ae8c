#pragma once

// Scripted microphone and system-audio sources for the recorder's tests. Every wait a source can make the
// recorder go through (access request, preflight, start, stop) can be held at a Gate that the test opens, or left
// closed for good (a hung sound server). Blocks and terminal events are sent from whatever thread the test calls
// deliver() or end() on.

#include "base/async/Async.h"
#include "platform/AudioSources.h"
#include "vocabulary/CallRecorderRecords.h"

#include <glib.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

// A point where a fake's asynchronous step waits while closed. Arrivals wake the context that made the gate (the
// test's pump), so MainLoopPump::runUntil sees them.
class Gate {
public:
    Gate() : context_(g_main_context_ref(currentContext())) {}
    ~Gate() { g_main_context_unref(context_); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open()
    {
        std::vector<Continuation<void>> waiters;
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
            waiters.swap(waiters_);
        }
        for (const auto& waiter : waiters)
            waiter.resume();
    }
    // How many passed or wait now.
    int arrivals() const
    {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    bool hasWaiter() const
    {
        std::lock_guard lock(mutex_);
        return !waiters_.empty();
    }

    Task<void> pass()
    {
        co_await withContinuation<void>([this](Continuation<void> waiter) {
            {
                std::lock_guard lock(mutex_);
                ++arrivals_;
                if (closed_) {
                    waiters_.push_back(std::move(waiter));
                    waiter = {};
                }
            }
            if (waiter)
                waiter.resume();
            g_main_context_wakeup(context_);
        });
    }

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    int arrivals_ = 0;
    std::vector<Continuation<void>> waiters_;
    GMainContext* context_;
};

// One source's running capture and the handlers it was given.
class FakeCaptureLine {
public:
    // Sends `frames` of a quiet tone as one block per 480 frames, stamped on from 100 s; false when none runs.
    bool deliver(int frames)
    {
        std::lock_guard lock(mutex_);
        if (!running_ || !onBlock_)
            return false;
        std::vector<float> samples(480);
        for (int sent = 0; sent < frames; sent += 480) {
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(position_ + static_cast<std::int64_t>(i)) / 24'000));
            onBlock_(samples, samples, 100.0 + static_cast<double>(position_) / 24'000);
            position_ += 480;
        }
        return true;
    }
    // Reports the capture's end with `sentence`, as the source would from its thread; false when none runs.
    bool end(const std::string& sentence)
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return false;
        if (onEnded_)
            onEnded_(sentence);
        return true;
    }
    bool running() const
    {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int stops() const { return stops_; }

    void begin(AudioBlockHandler onBlock, AudioTerminalHandler onEnded)
    {
        std::lock_guard lock(mutex_);
        onBlock_ = std::move(onBlock);
        onEnded_ = std::move(onEnded);
        running_ = true;
    }
    void halt()
    {
        ++stops_;
        std::lock_guard lock(mutex_);
        running_ = false;
        onBlock_ = {};
        onEnded_ = {};
    }

private:
    mutable std::mutex mutex_;
    bool running_ = false;
    AudioBlockHandler onBlock_;
    AudioTerminalHandler onEnded_;
    std::int64_t position_ = 0;
    std::atomic<int> stops_{0};
};

class FakeCapture final : public AudioCapture {
public:
    FakeCapture(std::shared_ptr<FakeCaptureLine> line, Gate& stopGate) : line_(std::move(line)), stopGate_(stopGate) {}
    Task<void> stop() override
    {
        co_await stopGate_.pass();
        line_->halt();
    }

private:
    std::shared_ptr<FakeCaptureLine> line_;
    Gate& stopGate_;
};

// What both fakes share: the start, its gate and failure, the capture line and the stop gate.
class FakeSourceBase {
public:
    Gate startGate;
    Gate stopGate;
    std::shared_ptr<FakeCaptureLine> line = std::make_shared<FakeCaptureLine>();

    // The next starts throw this.
    void failStarts(std::exception_ptr error)
    {
        std::lock_guard lock(mutex_);
        startError_ = std::move(error);
    }
    int starts() const { return startGate.arrivals(); }

protected:
    // The handlers are live from the call on, so a test can end the capture while its start is held.
    Task<std::unique_ptr<AudioCapture>> startCapture(AudioBlockHandler onBlock, AudioTerminalHandler onEnded)
    {
        line->begin(std::move(onBlock), std::move(onEnded));
        co_await startGate.pass();
        std::exception_ptr error;
        {
            std::lock_guard lock(mutex_);
            error = startError_;
        }
        if (error) {
            line->halt();
            std::rethrow_exception(error);
        }
        co_return std::make_unique<FakeCapture>(line, stopGate);
    }

private:
    std::mutex mutex_;
    std::exception_ptr startError_;
};

class FakeMicrophoneSource final : public MicrophoneSource, public FakeSourceBase {
public:
    Gate accessGate;
    std::atomic<bool> grants{true};

    void setAuthorization(std::string status)
    {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    std::string authorizationStatus() override
    {
        std::lock_guard lock(mutex_);
        return status_;
    }
    Task<bool> requestAccess() override
    {
        co_await accessGate.pass();
        co_return grants.load();
    }
    Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) override
    {
        return startCapture(std::move(onBlock), std::move(onEnded));
    }

private:
    std::mutex mutex_;
    std::string status_ = "granted";
};

class FakeSystemAudioSource final : public SystemAudioSource, public FakeSourceBase {
public:
    std::atomic<bool> supported{true};
    std::atomic<bool> allowed{true};

    bool isSupported() override { return supported.load(); }
    Task<bool> preflight() override { co_return allowed.load(); }
    Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) override
    {
        return startCapture(std::move(onBlock), std::move(onEnded));
    }
};

} // namespace pellomar
