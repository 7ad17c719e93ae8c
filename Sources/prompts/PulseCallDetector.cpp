#include "prompts/PulseCallDetector.h"

#include "base/async/Context.h"
#include "base/async/SerialQueue.h"
#include "platform/PulseAudioProcessList.h"
#include "prompts/CallAppTable.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace pellomar {

struct PulseCallDetector::Core {
    Core(std::unique_ptr<AudioProcessList> list, const Clock& c) : processes(std::move(list)), clock(c) {}
    ~Core()
    {
        if (mainContext)
            g_main_context_unref(mainContext);
    }

    std::unique_ptr<AudioProcessList> processes; // used on the queue only
    const Clock& clock;
    GMainContext* mainContext = nullptr;
    // Set by the release, under `delivering`: a sample that ends after it hands nothing to the main thread.
    std::mutex delivering;
    bool released = false;
    std::unique_ptr<SerialQueue> queue;
    std::unique_ptr<RepeatingTimer> timer;
};

PulseCallDetector::PulseCallDetector() : PulseCallDetector(std::make_unique<PulseAudioProcessList>()) {}

PulseCallDetector::PulseCallDetector(std::unique_ptr<AudioProcessList> processes, const Clock& clock)
    : core_(std::make_shared<Core>(std::move(processes), clock))
{
}

PulseCallDetector::~PulseCallDetector()
{
    Core& core = *core_;
    {
        std::lock_guard lock(core.delivering);
        core.released = true;
    }
    if (!core.queue)
        return;
    // No tick starts after this. A sample may be listing on the queue, for as long as the sound server takes:
    // nothing here waits for it. The queue ends itself after it, from its own thread, and the work that does so
    // holds the core, so nothing the sample uses goes before the sample ends.
    core.timer->stopWithoutWaiting();
    core.queue->post([core = core_] {
        core->timer.reset();
        core->queue.reset();
    });
}

void PulseCallDetector::start(Receive receive)
{
    Core& core = *core_;
    if (core.timer)
        return;
    core.mainContext = g_main_context_ref(currentContext());
    auto shared = std::make_shared<Receive>(std::move(receive));
    core.queue = std::make_unique<SerialQueue>("app.pellomar.call-detector", core.clock);
    Core* raw = &core; // the queue and the timer are owned by the core, so it outlives their work
    core.queue->post([raw, shared] { sample(*raw, shared); });
    core.timer = std::make_unique<RepeatingTimer>(*core.queue, std::chrono::seconds(1),
                                                  [raw, shared] { sample(*raw, shared); });
}

void PulseCallDetector::sample(Core& core, const std::shared_ptr<Receive>& receive)
{
    core.queue->requireCurrent();
    {
        std::lock_guard lock(core.delivering);
        if (core.released)
            return;
    }
    const double uptime = std::chrono::duration<double>(core.clock.uptime()).count();
    const std::optional<std::vector<AudioProcess>> listed = core.processes->processes();
    CallActivitySnapshot snapshot{uptime, listed ? activities(*listed, ::getpid()) : std::vector<CallActivity>{},
                                  listed.has_value()};
    // Handed over before the release, it is delivered even after it; each tick delivers on its own, none waits
    // for an earlier delivery.
    std::lock_guard lock(core.delivering);
    if (core.released)
        return;
    post(core.mainContext, [receive, snapshot = std::move(snapshot)] { (*receive)(snapshot); });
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
