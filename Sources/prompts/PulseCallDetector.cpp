#include "prompts/PulseCallDetector.h"

#include "base/async/Context.h"
#include "base/async/SerialQueue.h"
#include "platform/PulseAudioProcessList.h"
#include "prompts/CallAppTable.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace pellomar {

namespace {

// How long releasing the detector waits for a sample that is listing: longer than a listing's own time-out.
constexpr auto releaseGrace = std::chrono::seconds(1);

} // namespace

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
    std::atomic<bool> stopping{false};
    std::atomic<bool> sampling{false}; // a sample has started and not yet ended
    // Set when the release stopped waiting for a stuck sample: read again on the main thread before delivering.
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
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
    // From here on no sample starts a listing.
    core.stopping.store(true);
    if (!core.queue)
        return;
    const auto giveUp = std::chrono::steady_clock::now() + releaseGrace;
    while (core.sampling.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!core.sampling.load()) {
        core.timer.reset();
        core.queue.reset(); // joins the queue: nothing that runs there any more takes long
        return;
    }
    // A sample is stuck (a listing blocked on something outside our control). Stopping the timer or joining the
    // queue here would wait for it for good: the queue tears itself down once the sample ends, and what that
    // sample found is not delivered, since whoever receives may be gone.
    core.abandoned->store(true);
    core.queue->post([core = core_] {
        core->timer.reset();
        core->queue.reset(); // from the queue's own thread: it ends after this work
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
    core.sampling.store(true);
    struct Done {
        Core& core;
        ~Done() { core.sampling.store(false); }
    } done{core};
    if (core.stopping.load())
        return;
    const double uptime = std::chrono::duration<double>(core.clock.uptime()).count();
    const std::optional<std::vector<AudioProcess>> listed = core.processes->processes();
    if (core.abandoned->load())
        return;
    CallActivitySnapshot snapshot{uptime, listed ? activities(*listed, ::getpid()) : std::vector<CallActivity>{},
                                  listed.has_value()};
    // Each tick delivers on its own; none waits for an earlier delivery.
    post(core.mainContext, [receive, abandoned = core.abandoned, snapshot = std::move(snapshot)] {
        if (!abandoned->load())
            (*receive)(snapshot);
    });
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
