/*
 * Turns periodic microphone samples into show, hide and offerStop effects. Each poll updates one
 * track per capturing application, then checks the open offer, then looks for a new call to offer.
 * Between polls the caller reports what happened to the offer through markPresented, accept,
 * dismiss or withdraw, and these change the tracks and the recorded call that the next poll reads.
 * Times must come from the same uptime clock as the samples.
 */
#include "prompts/CallPromptState.h"

#include <algorithm>
#include <set>

namespace pellomar {

std::vector<CallPromptState::Effect> CallPromptState::poll(const CallActivitySnapshot& snapshot,
                                                           const Availability& availability)
{
    const double now = snapshot.uptime;
    std::vector<Effect> effects;

    if (availability.busy)
        lastBusy_ = now;
    // Busy lingers for five seconds: after a busy sample at 100, one at 104 still counts as busy
    // and one at 105 does not.
    const bool recentlyBusy = availability.busy || (lastBusy_ && now - *lastBusy_ < busyMemorySeconds);

    // A failed sample or a long gap says nothing about continuity: counts start again.
    const std::optional<double> gap = lastUptime_ ? std::optional<double>(now - *lastUptime_) : std::nullopt;
    lastUptime_ = now;
    if (!snapshot.isReliable || (gap && *gap > maxSampleGapSeconds)) {
        // inCall, offered and suppressed survive the reset, so a known call is not forgotten, but
        // a new offer needs two fresh samples.
        for (auto& [key, track] : tracks_) {
            track.consecutiveOn = 0;
            track.offSince.reset();
        }
    }

    std::vector<const CallActivity*> onActivities;
    std::set<std::string> keys;
    if (snapshot.isReliable) {
        for (const CallActivity& activity : snapshot.activities) {
            if (!activity.microphoneInUse)
                continue;
            onActivities.push_back(&activity);
            keys.insert(activity.detectionID());
        }
        const std::set<std::string> onKeys = keys;
        // Adding the tracked keys makes applications missing from this sample go through the off
        // branch below.
        for (const auto& [key, track] : tracks_)
            keys.insert(key);

        for (const std::string& key : keys) {
            auto found = tracks_.find(key);
            Track track = found != tracks_.end() ? found->second : Track{};
            if (onKeys.contains(key)) {
                // Back after the call had ended: the next call, with nothing carried over from the last one.
                if (track.offSince && now - *track.offSince >= callPauseSeconds)
                    track = Track{};
                // A call seen while another recording runs is never offered.
                if (recentlyBusy && recordedCall_ != key)
                    track.suppressed = true;
                // Capped at two so the equality tests stay true for the rest of the call; an offer
                // can then still come later, for example once prompts are switched on.
                track.consecutiveOn = std::min(track.consecutiveOn + 1, capturingSamplesForCall);
                if (track.consecutiveOn == capturingSamplesForCall)
                    track.inCall = true;
                track.offSince.reset();
                tracks_[key] = track;
                continue;
            }
            if (!track.offSince)
                track.offSince = now;
            // First seen off at 10, the call ends at the first reliable sample from 15 on. Erasing
            // the track also clears its offered and suppressed marks.
            if (now - *track.offSince >= callPauseSeconds) {
                if (track.inCall && recordedCall_ == key) {
                    effects.push_back(Effect::offerStop());
                    recordedCall_.reset();
                }
                tracks_.erase(key);
            } else if (track.inCall || track.suppressed) {
                track.consecutiveOn = 0; // a short drop-out keeps the call, and what the user said about it
                tracks_[key] = track;
            } else {
                // A single capturing sample that never became a call leaves no trace, so the next
                // one counts from one again.
                tracks_.erase(key);
            }
        }
    }

    const auto offerable = [&](const CallActivity& activity) {
        return availability.eligible && availability.settings.isEnabled && !recentlyBusy &&
               !availability.settings.ignoredApps.contains(activity.bundleID);
    };

    if (asking_) {
        const std::string key = asking_->activity.detectionID();
        // Expiry is tested before anything else and suppresses the call, whereas an offer closed
        // below because the call ended or stopped being offerable is dropped without suppression.
        if (now - asking_->since >= offerLifetimeSeconds) {
            dismiss();
            effects.push_back(Effect::hide());
        } else {
            auto found = tracks_.find(key);
            if (found != tracks_.end() && found->second.inCall && offerable(asking_->activity))
                return effects; // no new offer while one is open
            asking_.reset();
            effects.push_back(Effect::hide());
        }
    }

    // A hide or offerStop goes out alone; a new offer waits for a later sample.
    if (!effects.empty())
        return effects;
    for (const CallActivity* activity : onActivities) {
        // at() finds an entry because the loop above stored a track for each activity in this
        // list.
        Track& track = tracks_.at(activity->detectionID());
        if (track.consecutiveOn == capturingSamplesForCall && track.inCall && !track.offered && !track.suppressed &&
            offerable(*activity)) {
            // Stays set for the life of the track, so a call is offered once even if the offer is
            // withdrawn.
            track.offered = true;
            asking_ = Asking{*activity, now};
            return {Effect::show(*activity)};
        }
    }
    return effects;
}

void CallPromptState::dismiss()
{
    if (!asking_)
        return;
    auto found = tracks_.find(asking_->activity.detectionID());
    // The track may already be erased when the call ended in the same poll; there is then nothing
    // to suppress.
    if (found != tracks_.end())
        found->second.suppressed = true;
    asking_.reset();
}

void CallPromptState::withdraw()
{
    asking_.reset();
}

void CallPromptState::markPresented(double uptime)
{
    // Restarts the clock, so the accept delay and the lifetime count from when the offer was
    // visible, not from when it was decided.
    if (asking_)
        asking_->since = uptime;
}

std::optional<CallActivity> CallPromptState::accept(double uptime)
{
    if (!asking_)
        return std::nullopt;
    const double shown = uptime - asking_->since;
    // Shown at 50, a click at 50.4 is too early, one at 51 counts and one at 170 is too late. A
    // refused click leaves the offer open.
    if (!(shown >= acceptDelaySeconds && shown < offerLifetimeSeconds))
        return std::nullopt;
    CallActivity activity = asking_->activity;
    // Remembered so that poll does not suppress this call while it records, and can ask about
    // stopping when it ends.
    recordedCall_ = activity.detectionID();
    asking_.reset();
    return activity;
}

void CallPromptState::finishRecording()
{
    // Once cleared, the end of the call no longer produces an offerStop.
    recordedCall_.reset();
}

} // namespace pellomar
