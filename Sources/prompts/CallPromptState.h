#pragma once

#include "prompts/CallActivity.h"
#include "prompts/CallPromptSettings.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

// Decides from the stream of detector samples when to offer recording a call, when an open offer goes
// away and when a recorded call seems to have ended. A plain value: every time is seconds of system
// uptime handed in by the caller.
class CallPromptState {
public:
    struct Availability {
        bool eligible = false; // the page pushed a context with at least one project
        bool busy = false;     // recording, or about to
        CallPromptSettings settings;
    };

    class Effect {
    public:
        enum class Kind { show, hide, offerStop };

        static Effect show(CallActivity activity) { return Effect(Kind::show, std::move(activity)); }
        static Effect hide() { return Effect(Kind::hide, std::nullopt); }
        static Effect offerStop() { return Effect(Kind::offerStop, std::nullopt); }

        Kind kind() const { return kind_; }
        // The activity to offer; only a show carries one.
        const std::optional<CallActivity>& activity() const { return activity_; }

        friend bool operator==(const Effect&, const Effect&) = default;

    private:
        Effect(Kind kind, std::optional<CallActivity> activity) : kind_(kind), activity_(std::move(activity)) {}
        Kind kind_;
        std::optional<CallActivity> activity_;
    };

    struct Asking {
        CallActivity activity;
        double since = 0;

        friend bool operator==(const Asking&, const Asking&) = default;
    };

    static constexpr std::int64_t capturingSamplesForCall = 2;
    static constexpr double busyMemorySeconds = 5;
    // How long a call application may stop capturing and still be on the same call: a device switch or a
    // reconnect closes and reopens its stream for a moment. Past it the call has ended (a recorded one is asked
    // about stopping), so a capture after that is the next call and is offered, even when the user declined or
    // stopped the last one; a suppression carries over only a drop-out shorter than this.
    static constexpr double callPauseSeconds = 5;
    static constexpr double maxSampleGapSeconds = 2;
    static constexpr double offerLifetimeSeconds = 120;
    static constexpr double acceptDelaySeconds = 1;

    CallPromptState() = default;

    // Advances by one sample; the effects are carried out in list order.
    std::vector<Effect> poll(const CallActivitySnapshot& snapshot, const Availability& availability);
    // The user declined the open offer (or it expired): its call is suppressed.
    void dismiss();
    // The open offer closes without suppressing its call.
    void withdraw();
    // The open offer became visible at this uptime.
    void markPresented(double uptime);
    // The user accepted the open offer; the activity to record, or nothing when it does not count.
    std::optional<CallActivity> accept(double uptime);
    // The recording started from the prompt has ended.
    void finishRecording();

    const std::optional<Asking>& asking() const { return asking_; }
    const std::optional<std::string>& recordedCall() const { return recordedCall_; }

private:
    struct Track {
        std::int64_t consecutiveOn = 0;
        std::optional<double> offSince;
        bool inCall = false;
        bool offered = false;
        bool suppressed = false;
    };

    std::map<std::string, Track> tracks_;
    std::optional<Asking> asking_;
    std::optional<std::string> recordedCall_;
    std::optional<double> lastUptime_;
    std::optional<double> lastBusy_;
};

} // namespace pellomar
