#pragma once

#include "base/SettingsStore.h"
#include "base/async/Continuation.h"
#include "prompts/CallPromptServices.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace pellomar {

// The bridge's call-prompt services from plain fields. Every awaited call can be held at a gate: a held call
// waits until the test releases it, then answers from the fields as they are at that moment.
class FakeCallPromptServices final : public CallPromptServices {
public:
    enum class Call { busy, context, owner, minutes, start, stop, send };

    SettingsStore store{std::filesystem::path()};
    CallPromptPreferences preferences{store};
    std::function<void()> invalidated;

    std::optional<std::string> owner = "owner-a";
    std::optional<NativeCallPromptContext> context;
    bool busy = false;
    bool gateHeld = false;
    MinutesSnapshot minutes;
    Uuid startedTake = Uuid::random();
    std::exception_ptr startError;
    std::exception_ptr stopError;
    CallPromptDelivery delivery = CallPromptDelivery::sent;
    int microphoneSettingsOpened = 0;

    struct Start {
        ToolsBridgePolicy::CallPromptProject project;
        std::string offeredTo;
        Uuid session;
        std::string app;
    };
    std::vector<Start> starts;
    std::vector<std::pair<Uuid, std::string>> stops;
    struct Send {
        Uuid id;
        std::string owner;
        std::string projectCode;
    };
    std::vector<Send> sends;

    // Calls made so far, by kind (counted when made, before any gate).
    int calls(Call call) const
    {
        const auto found = made_.find(call);
        return found == made_.end() ? 0 : found->second;
    }
    // Later calls of this kind wait at the gate.
    void hold(Call call) { held_[call]; }
    // How many calls of this kind wait.
    std::size_t waiting(Call call) const
    {
        const auto found = held_.find(call);
        return found == held_.end() ? 0 : found->second.size();
    }
    // Lets the first waiting call go on (it resumes from the loop); the gate stays closed for later calls.
    void releaseOne(Call call)
    {
        auto& queue = held_[call];
        if (queue.empty())
            return;
        auto next = queue.front();
        queue.pop_front();
        next.resume();
    }
    // Opens the gate: every waiting call and every later one goes on.
    void open(Call call)
    {
        auto queue = std::move(held_[call]);
        held_.erase(call);
        for (auto& waiter : queue)
            waiter.resume();
    }

    CallPromptPreferences& callPromptPreferences() override { return preferences; }
    void setOnCallPromptInvalidated(std::function<void()> callback) override { invalidated = std::move(callback); }
    const std::function<void()>& onCallPromptInvalidated() const override { return invalidated; }

    Task<std::optional<std::string>> currentCallPromptOwner() override
    {
        co_await gate(Call::owner);
        co_return owner;
    }
    Task<std::optional<NativeCallPromptContext>> currentCallPromptContext() override
    {
        co_await gate(Call::context);
        co_return context;
    }
    bool isCallPromptGateHeld() const override { return gateHeld; }
    Task<bool> isBusyForCallPrompt() override
    {
        co_await gate(Call::busy);
        co_return busy;
    }
    Task<MinutesSnapshot> callPromptMinutesSnapshot() override
    {
        co_await gate(Call::minutes);
        co_return minutes;
    }
    Task<Uuid> startRecordingFromCallPrompt(ToolsBridgePolicy::CallPromptProject project, std::string offeredTo,
                                            Uuid session, std::string app) override
    {
        starts.push_back({project, offeredTo, session, app});
        co_await gate(Call::start);
        if (startError)
            std::rethrow_exception(startError);
        co_return startedTake;
    }
    Task<void> stopRecordingFromCallPrompt(Uuid id, std::string owner) override
    {
        stops.emplace_back(id, owner);
        co_await gate(Call::stop);
        if (stopError)
            std::rethrow_exception(stopError);
    }
    Task<CallPromptDelivery> sendCallPromptTake(Uuid id, std::string owner, std::string projectCode) override
    {
        sends.push_back({id, owner, projectCode});
        co_await gate(Call::send);
        co_return delivery;
    }
    void openCallPromptMicrophoneSettings() override { ++microphoneSettingsOpened; }

private:
    Task<void> gate(Call call)
    {
        ++made_[call];
        if (!held_.contains(call))
            co_return;
        co_await withContinuation<void>([this, call](Continuation<void> waiter) { held_[call].push_back(waiter); });
    }

    std::map<Call, int> made_;
    std::map<Call, std::deque<Continuation<void>>> held_;
};

} // namespace pellomar
