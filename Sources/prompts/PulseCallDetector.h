#pragma once

#include "base/Clock.h"
#include "platform/AudioProcessList.h"
#include "prompts/CallDetector.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pellomar {

// Call detection from the sound server's streams: one sample at once when started, then one a second, each
// taken on the detector's own queue and delivered on the main thread. A sample that fails (no sound server,
// a server that does not answer within the list's time-out) is empty and unreliable.
class PulseCallDetector final : public CallDetector {
public:
    // The default sound server.
    PulseCallDetector();
    explicit PulseCallDetector(std::unique_ptr<AudioProcessList> processes, const Clock& clock = SystemClock::shared());
    // Stops the timer without waiting for anything; samples already handed to the main thread are still
    // delivered. A sample still listing ends on its own queue, which then ends too, and is never delivered.
    ~PulseCallDetector() override;
    PulseCallDetector(const PulseCallDetector&) = delete;
    PulseCallDetector& operator=(const PulseCallDetector&) = delete;

    void start(Receive receive) override;

    // The activities one listing stands for: each process is attributed to the application responsible for
    // it (the outermost run of ancestors of the first known application in its lineage), processes of this
    // application and every process it started are skipped, one activity per application, by bundle id.
    static std::vector<CallActivity> activities(const std::vector<AudioProcess>& processes, std::int32_t ownPID);

private:
    // Everything a sample touches; shared with the queue's work, so a stuck sample may outlive the detector.
    struct Core;
    static void sample(Core& core, const std::shared_ptr<Receive>& receive);

    std::shared_ptr<Core> core_;
};

} // namespace pellomar
