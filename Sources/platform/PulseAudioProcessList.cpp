/*
 * Lists the processes that have audio streams on the PulseAudio server and tells which of them are
 * capturing input. processes connects on first use, keeps the connection for later calls, and asks
 * for sources, recording streams and playback streams, whose callbacks fill one Listing. It then
 * checks the process ID each stream states against the process table, merges streams of the same
 * process, and adds each one's lineage. A single deadline covers all these steps, and missing it
 * gives no result rather than a partial one.
 */
#include "platform/PulseAudioProcessList.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace pellomar {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The ID and binary are what the client says about itself; processes has them verified before
// using them.
struct Stream {
    std::string statedPID;
    std::string statedBinary;
    std::uint32_t source = PA_INVALID_INDEX; // recording streams only
    bool recording = false;
    bool corked = false;
};

// What one listing collects; the callbacks below fill it.
struct Listing {
    std::unordered_map<std::uint32_t, bool> sourceIsMonitor;
    std::vector<Stream> streams;
    int pending = 0;
    bool failed = false;

    // PulseAudio ends a list with a positive eol and reports an error with a negative one. An
    // error leaves pending above zero, so the wait has to test failed as well.
    void finished(int eol)
    {
        if (eol < 0)
            failed = true;
        else
            --pending;
    }
};

// A missing list or property gives an empty string, because a std::string must not be built from
// null.
std::string property(const pa_proplist* list, const char* key)
{
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* data)
{
    auto* listing = static_cast<Listing*>(data);
    if (eol != 0)
        return listing->finished(eol);
    // A source that belongs to a sink is a monitor: it records what is being played, not a
    // microphone.
    listing->sourceIsMonitor[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* data)
{
    auto* listing = static_cast<Listing*>(data);
    if (eol != 0)
        return listing->finished(eol);
    listing->streams.push_back({property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                                property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY), info->source, true,
                                info->corked != 0});
}

void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data)
{
    auto* listing = static_cast<Listing*>(data);
    if (eol != 0)
        return listing->finished(eol);
    // Playback streams are collected too, so that a process that just plays sound is listed, with
    // its input flag false.
    listing->streams.push_back({property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                                property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY), PA_INVALID_INDEX, false,
                                info->corked != 0});
}

} // namespace

// The main loop has no thread of its own. Callbacks run while runUntil drives the loop, on the
// caller's thread, so a Listing needs no lock.
struct PulseAudioProcessList::Connection {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = nullptr;

    ~Connection()
    {
        if (context) {
            // Cancels every operation still pending, so no callback outlives its listing.
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        // The context works through this loop's API, so the loop is freed after it.
        pa_mainloop_free(loop);
    }

    bool alive() const
    {
        const pa_context_state_t state = pa_context_get_state(context);
        return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
    }

    // Runs the loop until `done` holds; false when the context fails or the deadline passes first.
    template <typename Done>
    bool runUntil(SteadyTime deadline, Done done)
    {
        // The condition is tested before the clock, so work that is already done does not fail on
        // a deadline that has just passed.
        while (!done()) {
            if (!alive())
                return false;
            const auto remaining =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0)
                return false;
            // The wait is in microseconds and capped at one second, which keeps the value within
            // int. With 2.5 seconds left and no events, the loop waits about 1, 1 and 0.5 seconds
            // and checks the state in between.
            if (pa_mainloop_prepare(loop, int(std::min<long long>(remaining.count(), 1'000'000))) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                return false;
        }
        return alive();
    }

    bool connect(const std::string& server, SteadyTime deadline)
    {
        context = pa_context_new(pa_mainloop_get_api(loop), "Pellomar");
        // An empty server name lets the library choose its default, and the flag keeps it from
        // starting a server when none is running.
        if (!context ||
            pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        return runUntil(deadline, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
    }
};

PulseAudioProcessList::PulseAudioProcessList() : PulseAudioProcessList(Options{}) {}

PulseAudioProcessList::PulseAudioProcessList(Options options)
    : options_(std::move(options)), table_(options_.procRoot)
{
}

PulseAudioProcessList::~PulseAudioProcessList() = default;

// Nothing means that the listing failed or ran out of time; an empty vector means that no verified
// process has a stream.
std::optional<std::vector<AudioProcess>> PulseAudioProcessList::processes()
{
    const SteadyTime deadline = std::chrono::steady_clock::now() + options_.timeout;
    sandboxLookups_.startListing();
    if (connection_ && !connection_->alive())
        connection_.reset();
    if (!connection_) {
        connection_ = std::make_unique<Connection>();
        if (!connection_->connect(options_.server, deadline)) {
            connection_.reset();
            return std::nullopt;
        }
    }

    Listing listing;
    pa_context* context = connection_->context;
    // Sources first: the server answers in order, so the monitor flags cover the streams listed after them.
    pa_operation* operations[] = {
        pa_context_get_source_info_list(context, onSource, &listing),
        pa_context_get_source_output_info_list(context, onSourceOutput, &listing),
        pa_context_get_sink_input_info_list(context, onSinkInput, &listing),
    };
    bool ok = true;
    for (pa_operation* operation : operations) {
        // No callback can run before the loop is driven below, so pending cannot reach zero while
        // it is still being counted up.
        if (operation)
            ++listing.pending;
        else
            ok = false;
    }
    ok = ok && connection_->runUntil(deadline, [&] { return listing.failed || listing.pending == 0; });
    ok = ok && !listing.failed;
    for (pa_operation* operation : operations) {
        if (!operation)
            continue;
        // An operation still running holds a pointer to the local listing, so it is cancelled
        // before that goes out of scope. The reference must be dropped either way.
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    if (!ok) {
        // After a failure the state of the connection is uncertain, so the next call starts with a
        // new one.
        connection_.reset();
        return std::nullopt;
    }

    // A process with several streams is listed once.
    ProcessTable::Memo memo; // each process is read once per listing, also as an ancestor of several
    memo.deadline = deadline;
    std::map<std::int32_t, bool> capturing;
    // The listing's time-out covers the reads of /proc too: a sample that overruns it is unreliable.
    const auto overrun = [&] { return std::chrono::steady_clock::now() > deadline; };
    for (const Stream& stream : listing.streams) {
        if (overrun())
            return std::nullopt;
        const std::optional<std::int32_t> pid =
            table_.verifiedPID(stream.statedPID, stream.statedBinary, &memo, &sandboxLookups_);
        // A stream whose stated process cannot be verified is left out, without failing the
        // listing.
        if (!pid)
            continue;
        // A source missing from the map counts as a real input. Playback streams carry no source,
        // and their recording flag is false anyway.
        const auto source = listing.sourceIsMonitor.find(stream.source);
        const bool fromMonitor = source != listing.sourceIsMonitor.end() && source->second;
        // Indexing creates the entry as false, so a process without live input is still listed.
        // One uncorked recording from a real input makes it true, and later streams cannot reset
        // it.
        capturing[*pid] |= stream.recording && !stream.corked && !fromMonitor;
    }

    std::vector<AudioProcess> result;
    result.reserve(capturing.size());
    for (const auto& [pid, input] : capturing) {
        if (overrun())
            return std::nullopt;
        result.push_back({pid, input, table_.lineage(pid, &memo)});
    }
    // The last lineage read may itself have passed the deadline, which the check inside the loop
    // would not notice.
    if (overrun())
        return std::nullopt;
    return result;
}

} // namespace pellomar
