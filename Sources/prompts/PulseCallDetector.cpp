#include "prompts/PulseCallDetector.h"

#include "base/async/Context.h"
#include "base/async/SerialQueue.h"
#include "platform/PulseAudioProcessList.h"
#include "prompts/CallAppTable.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>

namespace pellomar {

PulseCallDetector::PulseCallDetector() : PulseCallDetector(std::make_unique<PulseAudioProcessList>()) {}

PulseCallDetector::PulseCallDetector(std::unique_ptr<AudioProcessList> processes, const Clock& clock)
    : processes_(std::move(processes)), clock_(clock)
{
}

PulseCallDetector::~PulseCallDetector()
{
    stopping_.store(true);
    timer_.reset();
    queue_.reset(); // joins the queue: no sample runs past this point
    if (mainContext_)
        g_main_context_unref(mainContext_);
}

void PulseCallDetector::start(Receive receive)
{
    if (timer_)
        return;
    mainContext_ = g_main_context_ref(currentContext());
    auto shared = std::make_shared<Receive>(std::move(receive));
    queue_ = std::make_unique<SerialQueue>("app.pellomar.call-detector", clock_);
    queue_->post([this, shared] { sample(shared); });
    timer_ = std::make_unique<RepeatingTimer>(*queue_, std::chrono::seconds(1), [this, shared] { sample(shared); });
}

void PulseCallDetector::sample(const std::shared_ptr<Receive>& receive)
{
    if (stopping_.load())
        return;
    const double uptime = std::chrono::duration<double>(clock_.uptime()).count();
    const std::optional<std::vector<AudioProcess>> listed = processes_->processes();
    CallActivitySnapshot snapshot{uptime, listed ? activities(*listed, ::getpid()) : std::vector<CallActivity>{},
                                  listed.has_value()};
    // Each tick delivers on its own; none waits for an earlier delivery.
    post(mainContext_, [receive, snapshot = std::move(snapshot)] { (*receive)(snapshot); });
}

std::vector<CallActivity> PulseCallDetector::activities(const std::vector<AudioProcess>& processes, std::int32_t ownPID)
{
    std::vector<CallActivity> found;
    for (const AudioProcess& audio : processes) {
        const std::vector<ProcessIdentity>& lineage = audio.lineage;
        std::vector<std::optional<std::string>> bundleIDs;
        bundleIDs.reserve(lineage.size());
        for (const ProcessIdentity& identity : lineage)
            bundleIDs.push_back(CallAppTable::linuxBundleID(identity.executable, identity.flatpakID));

        CallAppTable::Process process{audio.pid, audio.pid, std::nullopt, std::nullopt, std::nullopt};
        if (!bundleIDs.empty())
            process.processBundleID = bundleIDs.front();
        const bool startedByUs = std::any_of(lineage.begin(), lineage.end(),
                                             [&](const ProcessIdentity& identity) { return identity.pid == ownPID; });
        if (startedByUs) {
            process.responsiblePID = ownPID;
        } else {
            // A helper answers to the nearest known application above it, and a browser's process tree to its
            // outermost process.
            const auto first = std::find_if(bundleIDs.begin(), bundleIDs.end(), [](const auto& id) { return id.has_value(); });
            if (first != bundleIDs.end()) {
                auto last = first;
                while (last + 1 != bundleIDs.end() && *(last + 1) == *first)
                    ++last;
                process.responsiblePID = lineage[std::size_t(last - bundleIDs.begin())].pid;
                process.responsibleBundleID = *first;
            }
        }
        if (std::optional<CallActivity> activity = CallAppTable::activity(process, ownPID, audio.capturingInput))
            found.push_back(std::move(*activity));
    }
    return CallAppTable::merged(found);
}

} // namespace pellomar
