/*
 * Records from a PulseAudio server on a threaded main loop and turns its callbacks into coroutine
 * results. Each start is an Attempt owned by the Core: it waits for the shared context, asks for
 * the server's defaults, then for the default device's description, and then answers the monitor
 * question or connects a stream. Attempts end in finish(), which cuts the pointers to the attempt,
 * frees it and resumes the coroutine. A stream that became ready passes to the caller, while
 * Core::live keeps a bare pointer to it until close(). The loop's lock guards this shared state,
 * and callbacks on the loop's thread already hold it.
 */
#include "platform/PulseConnection.h"

#include "base/Log.h"
#include "base/async/Continuation.h"
#include "platform/FrameCounterClock.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <ctime>
#include <list>
#include <optional>
#include <set>
#include <vector>

namespace pellomar {

namespace {

const Log log{"PulseConnection"};

// Monotonic, so setting the wall clock does not shift the timestamps.
double hostSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 500,000,000 ns give 12.5.
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Holds the loop's lock, except on the loop's own thread, which holds it already while it dispatches.
class LoopLock {
public:
    // libpulse forbids locking from the loop's own thread. Elsewhere the lock may nest, because it
    // is recursive: ~Core() holds it while it fails attempts, and destroying an attempt's stream
    // takes it again in close().
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), locked_(!pa_threaded_mainloop_in_thread(loop))
    {
        if (locked_)
            pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock()
    {
        if (locked_)
            pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
    bool locked_;
};

// Both states are final: such a context cannot be connected again, so ensureContext() replaces it.
bool ended(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }

std::string serverError(pa_context* context)
{
    return context ? pa_strerror(pa_context_errno(context)) : "no connection";
}

} // namespace

using Kind = PulseConnection::StartError::Kind;

// What a start hands back to its coroutine.
struct Outcome {
    std::unique_ptr<PulseConnection::RecordStream> stream;
    // Stays false in a failed outcome too, so defaultSinkHasMonitor() can return it without
    // looking at the error.
    bool monitorExists = false;
    std::optional<PulseConnection::StartError> error;
};

// Owns the loop, the context and the running starts. Streams and attempts point back to it without
// owning it.
struct PulseConnection::Core {
    // Only creates the loop object; its thread starts with the first launch().
    explicit Core(Options options) : options(std::move(options)), loop(pa_threaded_mainloop_new()) {}
    ~Core();

    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop); }

    // Starts the loop when it is not running yet, then the attempt; any thread.
    void launch(std::unique_ptr<Attempt> attempt);

    // Loop thread (or lock held) from here on.
    void ensureStarted();
    void ensureContext(Attempt* attempt);
    void dropContext();
    // Frees `stream` once the loop is past the callback that may be running on it.
    void release(pa_stream* stream);

    // libpulse takes plain function pointers, so the callbacks are static and get their object
    // back through `data`.
    static void onContextState(pa_context* context, void* data);
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* data);
    static void onDefaults(pa_context* context, const pa_server_info* info, void* data);

    const Options options;
    pa_threaded_mainloop* const loop;
    // Stays false when the loop could not be started; begin() then fails the attempt, and the
    // destructor has no thread to stop.
    bool started = false;
    pa_context* context = nullptr;
    pa_operation* defaultsQuery = nullptr;
    std::list<std::unique_ptr<Attempt>> attempts;
    // Bare pointers to attempts that are still connecting; finish() takes an attempt out before it
    // is freed.
    std::vector<Attempt*> waitingForContext;
    // Streams that became ready and are not closed. Membership also tells whether a copied pointer
    // may still be used.
    std::set<RecordStream::State*> live;
};

// One record stream, from its creation by a start to its close.
struct PulseConnection::RecordStream::State {
    State(Core* core, Device device, StreamHandlers handlers, std::string startDefault)
        : core(core), device(device), handlers(std::move(handlers)), startDefault(std::move(startDefault))
    {
    }
    // Closing here as well covers a stream that did not start and one whose owner did not call
    // stop().
    ~State() { close(); }

    void close();
    void end(EndReason reason);
    void defaultsAre(const std::string& sink, const std::string& source);

    static void onState(pa_stream* stream, void* data);
    static void onRead(pa_stream* stream, std::size_t, void* data);
    static void onMoved(pa_stream* stream, void* data);

    Core* const core;
    const Device device;
    const StreamHandlers handlers;
    const std::string startDefault; // the default source (or sink) when the start asked
    // Null once closed, which makes a second close() harmless.
    pa_stream* stream = nullptr;
    Attempt* attempt = nullptr; // the start that waits for this stream to be ready
    FrameCounterClock clock{sampleRate};
    // Set by the first terminal event; from then on no handler is called.
    bool ended = false;
    bool closed = false;
};

// One start, from launch() to finish(). It holds at most one server query and one timer at a time,
// and finish() deletes it.
struct PulseConnection::Attempt {
    enum class Goal { stream, monitorCheck };
    // Decides who reports a lost context: connecting and querying attempts are failed by
    // onContextState(), a streaming one by its stream's own state callback. It also picks the
    // error for a time-out.
    enum class Phase { connecting, querying, streaming };

    Attempt(Core* core, Goal goal, Device device, StreamHandlers handlers, Continuation<Outcome> done)
        : core(core), goal(goal), device(device), handlers(std::move(handlers)), done(std::move(done))
    {
    }

    Core* const core;
    const Goal goal;
    const Device device;
    // Not const, because connectStream() moves them into the stream's state.
    StreamHandlers handlers;
    const Continuation<Outcome> done;
    pa_time_event* timer = nullptr;
    pa_operation* operation = nullptr;
    Phase phase = Phase::connecting;
    std::string defaultSink;
    std::string defaultSource;
    // The source to record from: the default input itself, or the monitor source that belongs to
    // the default output.
    std::string deviceName;
    std::optional<StartError> deviceProblem; // found while the device's description arrived
    // Owned here only until it is ready; on success finish() hands it to the caller.
    std::unique_ptr<RecordStream::State> stream;

    void begin();
    void contextReady();
    void connectStream();
    void finish(Outcome outcome);
    // Deletes this attempt, as finish() does, so a caller must not touch the attempt afterwards.
    void fail(Kind kind, std::string description) { finish({nullptr, false, StartError(kind, std::move(description))}); }
    void endOperation()
    {
        if (!operation)
            return;
        // Cancelling keeps a late reply from calling back into an attempt that is about to be
        // freed. An operation that is done only needs its reference dropped.
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        operation = nullptr;
    }

    static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data);
    static void onServerInfo(pa_context*, const pa_server_info* info, void* data);
    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data);
    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data);
};

// MARK: Core

PulseConnection::Core::~Core()
{
    // Must run off the loop's thread, since libpulse allows neither locking nor stopping from
    // there. If the loop did not start, begin() has failed each attempt before a context could be
    // made, so only the loop object is left.
    if (started) {
        pa_threaded_mainloop_lock(loop);
        // Each fail() erases the front element, so the list is read afresh on every pass instead
        // of being iterated.
        while (!attempts.empty())
            attempts.front()->fail(Kind::noServer, "The sound server connection was closed.");
        if (context) {
            // Cleared first, or the disconnect below would report the terminated state to
            // onContextState().
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            if (defaultsQuery) {
                pa_operation_cancel(defaultsQuery);
                pa_operation_unref(defaultsQuery);
            }
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        // The loop's thread needs the lock to finish its current pass, so stopping while holding
        // it would deadlock.
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
    }
    pa_threaded_mainloop_free(loop);
}

void PulseConnection::Core::launch(std::unique_ptr<Attempt> attempt)
{
    LoopLock lock(loop);
    ensureStarted();
    Attempt* started = attempt.get();
    // Listed before begin(), because begin() can fail at once and finish() looks the attempt up
    // here. For the same reason `started` may dangle once begin() returns.
    attempts.push_back(std::move(attempt));
    started->begin();
}

void PulseConnection::Core::ensureStarted()
{
    // A failed start leaves the flag false, so the next launch() tries again.
    if (!started && pa_threaded_mainloop_start(loop) == 0)
        started = true;
}

// Passes the attempt on by the context's state: ready goes on to the queries, ended fails, and
// anything between waits for onContextState().
void PulseConnection::Core::ensureContext(Attempt* attempt)
{
    if (context && ended(pa_context_get_state(context))) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_unref(context);
        context = nullptr;
    }
    if (!context) {
        context = pa_context_new(api(), "Pellomar");
        if (!context)
            return attempt->fail(Kind::noServer, "The sound server connection could not be made.");
        pa_context_set_state_callback(context, onContextState, this);
        pa_context_set_subscribe_callback(context, onSubscription, this);
        // A null server name lets libpulse choose its default, and the flag keeps it from
        // launching a server when none runs.
        if (pa_context_connect(context, options.server.empty() ? nullptr : options.server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return attempt->fail(Kind::noServer, serverError(context));
    }
    // Connecting can change the state at once and call onContextState() before this attempt is in
    // the waiting list. Reading the state afterwards covers that case, and the attempt is still
    // told only once.
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY)
        attempt->contextReady();
    else if (ended(state))
        attempt->fail(Kind::noServer, serverError(context));
    else
        waitingForContext.push_back(attempt);
}

// Leaves `context` set but terminated; the next ensureContext() sees that and makes a new one.
void PulseConnection::Core::dropContext()
{
    if (context && !ended(pa_context_get_state(context)))
        pa_context_disconnect(context); // fails whatever waits for it, through onContextState
}

void PulseConnection::Core::release(pa_stream* stream)
{
    // Off the loop's thread the caller holds the lock, so no callback can be running on the stream
    // and it can be released at once.
    if (!pa_threaded_mainloop_in_thread(loop))
        return pa_stream_unref(stream);
    pa_mainloop_api* loopApi = api();
    loopApi->defer_new(
        loopApi,
        [](pa_mainloop_api* a, pa_defer_event* event, void* data) {
            // A defer event fires on every pass of the loop until it is freed or disabled, so this
            // one frees itself before the single unref.
            a->defer_free(event);
            pa_stream_unref(static_cast<pa_stream*>(data));
        },
        stream);
}

void PulseConnection::Core::onContextState(pa_context* context, void* data)
{
    auto* core = static_cast<Core*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        // Asks for news of server changes, which is how a new default device is noticed. Dropping
        // the operation gives up only the handle; the request still goes out.
        if (pa_operation* o = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
            pa_operation_unref(o);
        // Iterates over a detached list, because contextReady() can fail an attempt and finish()
        // then erases from waitingForContext.
        for (Attempt* attempt : std::exchange(core->waitingForContext, {}))
            attempt->contextReady();
    } else if (ended(state)) {
        // The context's pending queries die with it, unanswered; streams report their own failure.
        std::vector<Attempt*> failed = std::exchange(core->waitingForContext, {});
        // Collected first, since fail() erases from `attempts`. The waiting ones are still in the
        // connecting phase, so no attempt is collected twice.
        for (const std::unique_ptr<Attempt>& attempt : core->attempts)
            if (attempt->phase == Attempt::Phase::querying)
                failed.push_back(attempt.get());
        for (Attempt* attempt : failed)
            attempt->fail(Kind::noServer, serverError(context));
    }
}

// The event says only that something about the server changed, not what, so the default names have
// to be queried. The type packs the facility and the kind of event together, hence the mask.
void PulseConnection::Core::onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                                           void* data)
{
    auto* core = static_cast<Core*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER || core->defaultsQuery ||
        core->live.empty())
        return;
    core->defaultsQuery = pa_context_get_server_info(context, onDefaults, core);
}

void PulseConnection::Core::onDefaults(pa_context*, const pa_server_info* info, void* data)
{
    auto* core = static_cast<Core*>(data);
    // Cleared before any handler runs and before the null check, so a failed reply does not block
    // later queries.
    pa_operation_unref(std::exchange(core->defaultsQuery, nullptr));
    if (!info)
        return;
    // A missing default becomes an empty name. Streams start only with a non-empty one, so losing
    // the default counts as a change.
    const std::string sink = info->default_sink_name ? info->default_sink_name : "";
    const std::string source = info->default_source_name ? info->default_source_name : "";
    // A handler may close streams, so each is looked up again before it is told.
    const std::vector<RecordStream::State*> streams(core->live.begin(), core->live.end());
    for (RecordStream::State* stream : streams)
        if (core->live.count(stream))
            stream->defaultsAre(sink, source);
}

// MARK: Attempt

void PulseConnection::Attempt::begin()
{
    pa_mainloop_api* api = core->api();
    timeval deadline{};
    pa_gettimeofday(&deadline);
    // The timer wants an absolute time: a time-out of 3,000 ms is added to the present as
    // 3,000,000 µs. It is armed before the first request, and later steps do not renew it.
    pa_timeval_add(&deadline, pa_usec_t(core->options.timeout.count()) * PA_USEC_PER_MSEC);
    timer = api->time_new(api, &deadline, onTimeout, this);
    if (!core->started)
        return fail(Kind::noServer, "The sound server loop could not be started.");
    core->ensureContext(this);
}

void PulseConnection::Attempt::contextReady()
{
    // Set before the query, so that a context lost from here on fails this attempt through
    // onContextState().
    phase = Phase::querying;
    operation = pa_context_get_server_info(core->context, onServerInfo, this);
    if (!operation)
        fail(Kind::noServer, serverError(core->context));
}

void PulseConnection::Attempt::onServerInfo(pa_context* context, const pa_server_info* info, void* data)
{
    auto* attempt = static_cast<Attempt*>(data);
    // Frees the slot, as the device query below stores its own operation there.
    attempt->endOperation();
    if (!info)
        return attempt->fail(Kind::noServer, serverError(context));
    attempt->defaultSink = info->default_sink_name ? info->default_sink_name : "";
    attempt->defaultSource = info->default_source_name ? info->default_source_name : "";
    if (attempt->device == Device::defaultSource) {
        if (attempt->defaultSource.empty())
            return attempt->fail(Kind::noDevice, "The sound server has no default input.");
        attempt->operation =
            pa_context_get_source_info_by_name(context, attempt->defaultSource.c_str(), onSourceInfo, attempt);
    } else {
        if (attempt->defaultSink.empty()) {
            // For a check, having no output is an answer rather than an error: no monitor.
            if (attempt->goal == Goal::monitorCheck)
                return attempt->finish({});
            return attempt->fail(Kind::noDevice, "The sound server has no default output.");
        }
        attempt->operation =
            pa_context_get_sink_info_by_name(context, attempt->defaultSink.c_str(), onSinkInfo, attempt);
    }
    if (!attempt->operation)
        attempt->fail(Kind::noServer, serverError(context));
}

// libpulse calls this once for the entry with eol 0, then once more with a non-zero eol at the end
// or on an error. The entry is only noted; the decision falls in the last call. An unknown name
// brings no entry, which leaves deviceName empty.
void PulseConnection::Attempt::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data)
{
    auto* attempt = static_cast<Attempt*>(data);
    if (eol == 0 && info) {
        attempt->deviceName = info->name ? info->name : "";
        // A real input has the invalid index here; any other value names the output that this
        // source monitors.
        if (info->monitor_of_sink != PA_INVALID_INDEX)
            attempt->deviceProblem.emplace(Kind::noDevice, "The default input is the monitor of an output.");
        else if (!pa_sample_spec_valid(&info->sample_spec) || info->sample_spec.channels == 0)
            attempt->deviceProblem.emplace(Kind::unusableFormat, "The default input has no usable format.");
        return;
    }
    attempt->endOperation();
    if (attempt->deviceProblem)
        return attempt->finish({nullptr, false, attempt->deviceProblem});
    if (attempt->deviceName.empty())
        return attempt->fail(Kind::noDevice, "The default input was not found.");
    attempt->connectStream();
}

void PulseConnection::Attempt::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data)
{
    auto* attempt = static_cast<Attempt*>(data);
    if (eol == 0 && info) {
        attempt->deviceName = info->monitor_source_name ? info->monitor_source_name : "";
        return;
    }
    attempt->endOperation();
    // A failed lookup also leaves the name empty, so a check answers false where a recording start
    // fails with noDevice.
    if (attempt->goal == Goal::monitorCheck)
        return attempt->finish({nullptr, !attempt->deviceName.empty(), std::nullopt});
    if (attempt->deviceName.empty())
        return attempt->fail(Kind::noDevice, "The default output has no monitor.");
    attempt->connectStream();
}

void PulseConnection::Attempt::connectStream()
{
    phase = Phase::streaming;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(sampleRate), std::uint8_t(channels)};
    pa_channel_map map;
    // The map must have as many channels as the spec, or pa_stream_new() refuses it; change it
    // together with `channels`.
    pa_channel_map_init_stereo(&map);
    const char* name = device == Device::defaultSource ? "Microphone" : "System audio";
    // The start default is the sink's name, not its monitor's, because defaultsAre() compares it
    // with the sink name that the server reports.
    stream = std::make_unique<RecordStream::State>(core, device, std::move(handlers),
                                                   device == Device::defaultSource ? defaultSource : defaultSink);
    // Set before the callbacks are installed, so the first state change already reaches this
    // attempt.
    stream->attempt = this;
    stream->stream = pa_stream_new(core->context, name, &spec, &map);
    if (!stream->stream)
        return fail(Kind::streamFailed, serverError(core->context));
    pa_stream_set_state_callback(stream->stream, RecordStream::State::onState, stream.get());
    pa_stream_set_read_callback(stream->stream, RecordStream::State::onRead, stream.get());
    pa_stream_set_moved_callback(stream->stream, RecordStream::State::onMoved, stream.get());
    pa_buffer_attr attributes{};
    // The value -1 leaves a limit to the server; the fields on the next line matter only for
    // playback.
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
    // A frame is 2 floats, or 8 bytes, so 40 ms at 24,000 Hz are 960 frames, or 7,680 bytes.
    attributes.fragsize = std::uint32_t(pa_usec_to_bytes(pa_usec_t(fragment.count()) * PA_USEC_PER_MSEC, &spec));
    // The first flag lets the server adjust the device's latency towards the fragment size. The
    // two timing flags keep latency figures up to date on this side, so onRead() can ask for one
    // without a round trip.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    // Success means only that the request was sent; readiness or refusal arrives in onState().
    if (pa_stream_connect_record(stream->stream, deviceName.c_str(), &attributes, flags) < 0)
        fail(Kind::streamFailed, serverError(core->context));
}

void PulseConnection::Attempt::onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data)
{
    auto* attempt = static_cast<Attempt*>(data);
    // Copied now, because fail() deletes the attempt and both are needed after it.
    const Phase phase = attempt->phase;
    Core* core = attempt->core;
    attempt->fail(phase == Phase::streaming ? Kind::streamFailed : Kind::noServer,
                  "The sound server did not answer in time.");
    // A server that does not finish the handshake will not answer the next start either.
    if (phase == Phase::connecting)
        core->dropContext();
}

// The order matters: first cut the timer, the query and the pointers that lead here, then free the
// attempt, and resume the coroutine last, since it may go on to use the connection.
void PulseConnection::Attempt::finish(Outcome outcome)
{
    if (timer) {
        core->api()->time_free(timer);
        timer = nullptr;
    }
    endOperation();
    std::erase(core->waitingForContext, this);
    if (stream) {
        // From now on state changes of the stream go to onEnded instead of this start.
        stream->attempt = nullptr;
        if (!outcome.error) {
            core->live.insert(stream.get());
            outcome.stream.reset(new RecordStream(std::move(stream)));
        }
    }
    // Copied out, because `done` goes away with the attempt before it is resumed.
    const Continuation<Outcome> continuation = done;
    // Removes this attempt (and a stream that did not start).
    auto self = std::find_if(core->attempts.begin(), core->attempts.end(),
                             [&](const std::unique_ptr<Attempt>& a) { return a.get() == this; });
    // Moved out and unlinked before it is destroyed, so the list is consistent while a failed
    // stream closes. The search result is used unchecked: an attempt must be in the list to be
    // finished.
    std::unique_ptr<Attempt> owned = std::move(*self);
    core->attempts.erase(self);
    owned.reset();
    // A waiter that is gone drops the outcome, and with it the stream, here.
    continuation.resume(std::move(outcome));
}

// MARK: RecordStream

PulseConnection::RecordStream::RecordStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here, where State is complete; deleting it closes the stream.
PulseConnection::RecordStream::~RecordStream() = default;

void PulseConnection::RecordStream::stop() { state_->close(); }

void PulseConnection::RecordStream::State::close()
{
    // The loop holds this lock while it dispatches, so a caller on another thread waits here for a
    // running handler to return. That is what lets stop() promise that none runs later.
    LoopLock lock(core->loop);
    closed = true;
    core->live.erase(this);
    if (!stream)
        return;
    // Cleared before the disconnect, so the resulting state change is not taken for a failure.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream);
    core->release(std::exchange(stream, nullptr));
}

// The first reason wins: a stream that was moved and then sees a new default reports only `moved`.
// The flag is set before the handler runs, so events that the handler causes are ignored.
void PulseConnection::RecordStream::State::end(EndReason reason)
{
    if (ended || closed)
        return;
    ended = true;
    handlers.onEnded(reason);
}

// A microphone stream looks only at the source and a monitor stream only at the sink. Started on
// "mic_a", the former ends when the source is "mic_b" but ignores a new output.
void PulseConnection::RecordStream::State::defaultsAre(const std::string& sink, const std::string& source)
{
    if ((device == Device::defaultSource ? source : sink) != startDefault)
        end(EndReason::defaultChanged);
}

void PulseConnection::RecordStream::State::onState(pa_stream* stream, void* data)
{
    auto* state = static_cast<State*>(data);
    const pa_stream_state_t streamState = pa_stream_get_state(stream);
    // While a start waits, its attempt gets the result. fail() deletes this state along with the
    // attempt, so nothing here may be touched after it.
    if (state->attempt) {
        if (streamState == PA_STREAM_READY)
            state->attempt->finish({});
        else if (streamState == PA_STREAM_FAILED || streamState == PA_STREAM_TERMINATED)
            state->attempt->fail(Kind::streamFailed, serverError(state->core->context));
        return;
    }
    if (streamState == PA_STREAM_FAILED || streamState == PA_STREAM_TERMINATED)
        state->end(EndReason::streamFailed);
}

// The stream itself keeps running on the new device, but onRead() delivers nothing more once it
// has ended.
void PulseConnection::RecordStream::State::onMoved(pa_stream*, void* data) { static_cast<State*>(data)->end(EndReason::moved); }

void PulseConnection::RecordStream::State::onRead(pa_stream* stream, std::size_t, void* data)
{
    auto* state = static_cast<State*>(data);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    const std::size_t frameBytes = pa_frame_size(spec);
    // One callback may stand for several fragments, so the loop reads until the buffer is empty.
    while (!state->ended && !state->closed) {
        const void* bytes = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream, &bytes, &length) < 0)
            return state->end(EndReason::streamFailed);
        if (length == 0)
            return;
        // A hole has a length but no data: 1,920 bytes at 8 bytes a frame are 240 frames, or 10 ms
        // that the clock must move on.
        const std::size_t frames = length / frameBytes;
        if (!bytes) {
            state->clock.skip(std::int64_t(frames)); // a hole: the next data starts after it
        } else if (frames > 0) {
            const double now = hostSeconds();
            std::optional<double> measured;
            pa_usec_t latency = 0;
            int negative = 0;
            // Fails while no timing information has arrived; `measured` then stays empty.
            // Otherwise the capture time is now minus the latency: at 100.000 s, 40,000 µs give
            // 99.960, and a negative 2,000 µs gives 100.002.
            if (pa_stream_get_latency(stream, &latency, &negative) == 0)
                measured = now - (negative ? -1.0 : 1.0) * double(latency) / 1e6;
            // The last argument is an estimate that takes the fragment to end now: 960 frames at
            // 24,000 Hz put its start 0.04 s back.
            const double stamp = state->clock.stamp(std::int64_t(frames), measured, now - double(frames) / spec->rate);
            // The samples belong to libpulse and are valid only until the drop below, so a handler
            // that keeps them must copy them.
            state->handlers.onData(static_cast<const float*>(bytes), frames, spec->channels, spec->rate, stamp);
            if (state->closed)
                return;
        }
        // Needed after a hole as well as after data, or the next peek returns the same fragment
        // again. An empty buffer returned earlier, as there is nothing to drop.
        pa_stream_drop(stream);
    }
}

// MARK: PulseConnection

std::shared_ptr<PulseConnection> PulseConnection::shared()
{
    // Never destroyed: captures may still be stopping while the process exits.
    static auto* connection = new std::shared_ptr<PulseConnection>(std::make_shared<PulseConnection>(Options{}));
    return *connection;
}

// Core copies options_, not the moved-from parameter, which relies on options_ being declared
// before core_.
PulseConnection::PulseConnection(Options options)
    : options_(std::move(options)), core_(std::make_unique<Core>(options_))
{
}

PulseConnection::~PulseConnection() = default;

Task<std::unique_ptr<PulseConnection::RecordStream>> PulseConnection::record(Device device, StreamHandlers handlers)
{
    Outcome outcome = co_await withContinuation<Outcome>([&](Continuation<Outcome> done) {
        core_->launch(std::make_unique<Attempt>(core_.get(), Attempt::Goal::stream, device, std::move(handlers),
                                                std::move(done)));
    });
    // Rethrown here, so the error surfaces in the awaiting coroutine and not inside a libpulse
    // callback.
    if (outcome.error)
        throw *outcome.error;
    // The move is needed: a member of a local is not moved implicitly, and a unique_ptr cannot be
    // copied.
    co_return std::move(outcome.stream);
}

Task<bool> PulseConnection::defaultSinkHasMonitor()
{
    Outcome outcome = co_await withContinuation<Outcome>([&](Continuation<Outcome> done) {
        // Takes the same path as a recording but ends at the sink's description. No stream is
        // made, so the empty handlers are not called.
        core_->launch(std::make_unique<Attempt>(core_.get(), Attempt::Goal::monitorCheck, Device::defaultSinkMonitor,
                                                StreamHandlers{}, std::move(done)));
    });
    if (outcome.error)
        log.info("No system audio to capture: {}", outcome.error->what());
    co_return outcome.monitorExists;
}

} // namespace pellomar
