#pragma once

// A private sound server for one test (or benchmark), PulseAudio or PipeWire with its pulse server (the default on
// current desktops): its own temporary folder in /tmp (a short path, as a socket's must be) for the socket,
// runtime folder and home, a null sink "speakers" (the default output) and a source "mic" (the default input) that
// carries a 440 Hz sine, nothing system-wide. Stopped by its own pids. Header-only so benchmarks can use it too.
// PipeWire's session manager gets a session bus of its own.
//
// The microphone is a sine played into a second null sink and taken from its monitor as an ordinary source: the
// server's own sine source hands out two seconds at a time, unlike any real input, while this one keeps the
// latency that its readers ask for. PipeWire's pulse server has no sine module: a client of this process plays it.
//
// Also starts helper programs detached from this process (so they are not its descendants), runs pactl against
// it, opens recording streams from this process with a chosen property list, and plays a tone that starts at a
// chosen moment.

#include <pulse/context.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "TemporaryFolder.h" // by relative path, as benchmarks include this header

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pellomar {

// Plays a sine tone into a sink of `server`, silent until the host clock (CLOCK_MONOTONIC, seconds) reaches
// the start time, which may be set until it comes. The start is placed among the written samples by the stream's
// own latency, so the tone leaves the sink at the start time to within the server's timing; from there it runs on
// by sample count, unbroken, as a sound card's does. It stands for a sound card or the far side of a call, which a
// busy machine never starves: its writer runs in the real-time class where this process may ask for it, as a
// desktop's audio threads do, since the sink plays silence wherever a write comes late. `buffered` is how far
// ahead it writes: the short default keeps the server's timing tight for the tests that measure it; a test that
// only needs the tone to go on may write further ahead. A start time must be set at least that long before it
// comes, as what is written is not taken back.
class PulseTonePlayer {
public:
    PulseTonePlayer(const std::string& server, const std::string& sink, double frequency, double amplitude = 0.5,
                    std::chrono::microseconds buffered = std::chrono::milliseconds(20))
        : frequency_(frequency), amplitude_(amplitude)
    {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tone");
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_unlock(loop_);
        if (!waitFor([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }))
            return;
        pa_threaded_mainloop_lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, std::uint32_t(rate), 1};
        stream_ = pa_stream_new(context_, "tone", &spec, nullptr);
        pa_stream_set_write_callback(stream_, onWrite, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = attributes.prebuf = attributes.fragsize = std::uint32_t(-1);
        attributes.tlength = std::uint32_t(pa_usec_to_bytes(pa_usec_t(buffered.count()), &spec));
        attributes.minreq = std::uint32_t(pa_usec_to_bytes(pa_usec_t(buffered.count()) / 4, &spec));
        pa_stream_connect_playback(stream_, sink.c_str(), &attributes,
                                   pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                     PA_STREAM_AUTO_TIMING_UPDATE),
                                   nullptr, nullptr);
        pa_threaded_mainloop_unlock(loop_);
        ready_ = waitFor([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; });
    }

    ~PulseTonePlayer()
    {
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    PulseTonePlayer(const PulseTonePlayer&) = delete;
    PulseTonePlayer& operator=(const PulseTonePlayer&) = delete;

    bool ready() const { return ready_; }
    void startAt(double hostSeconds) { start_ = hostSeconds; }

    static double hostNow()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }

private:
    static constexpr double rate = 24'000;

    static void onWrite(pa_stream* stream, std::size_t bytes, void* data)
    {
        auto* player = static_cast<PulseTonePlayer*>(data);
        static thread_local const bool realTime = [] {
            sched_param param{};
            param.sched_priority = 10;
            return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        }();
        (void)realTime; // without the privilege the tone plays at normal priority
        std::vector<float> samples(bytes / sizeof(float));
        const auto count = std::int64_t(samples.size());
        const std::int64_t written = player->written_;
        const double start = player->start_;
        if (!player->startSample_ && start != notStarted) {
            // Placed once, at the write that reaches it: the latency estimate jitters from write to write, and
            // placing every write by it broke the tone's phase wherever it moved.
            pa_usec_t latency = 0;
            int negative = 0;
            double first = hostNow();
            if (pa_stream_get_latency(stream, &latency, &negative) == 0)
                first += (negative ? -1.0 : 1.0) * double(latency) / 1e6;
            const auto startSample = written + std::int64_t(std::ceil((start - first) * rate));
            if (startSample < written + count)
                player->startSample_ = startSample;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t n = written + i;
            samples[std::size_t(i)] =
                player->startSample_ && n >= *player->startSample_
                    ? float(player->amplitude_ *
                            std::sin(2 * M_PI * player->frequency_ * double(n - *player->startSample_) / rate))
                    : 0.0f;
        }
        player->written_ = written + count;
        pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    template <typename Condition>
    bool waitFor(Condition condition)
    {
        for (int i = 0; i < 500; ++i) {
            pa_threaded_mainloop_lock(loop_);
            const bool done = condition();
            pa_threaded_mainloop_unlock(loop_);
            if (done)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    const double frequency_;
    const double amplitude_;
    static constexpr double notStarted = std::numeric_limits<double>::infinity();
    std::atomic<double> start_{notStarted};
    // Touched on the stream's loop thread only.
    std::int64_t written_ = 0;
    std::optional<std::int64_t> startSample_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
};

enum class SoundServerKind { pulseaudio, pipewire };

inline const char* soundServerName(SoundServerKind kind)
{
    return kind == SoundServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

// Names the server in test listings.
inline void PrintTo(SoundServerKind kind, std::ostream* out)
{
    *out << soundServerName(kind);
}

class PrivatePulseServer {
public:
    explicit PrivatePulseServer(SoundServerKind kind = SoundServerKind::pulseaudio) : kind_(kind)
    {
        const std::string dir = folder().string();
        environment_ = {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "PULSE_SERVER=" + server(),
                        "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        if (kind == SoundServerKind::pipewire ? startPipeWire() : startPulseAudio())
            return;
        kill();
    }

    ~PrivatePulseServer()
    {
        for (pid_t helper : detached_)
            ::kill(helper, SIGKILL);
        microphoneTone_.reset();
        kill();
    }

    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    SoundServerKind kind() const { return kind_; }
    bool running() const { return pid_ > 0; }
    std::string server() const { return "unix:" + socket().string(); }
    const std::filesystem::path& folder() const { return folder_.path(); }

    // SIGSTOP / SIGCONT: a server that hangs.
    void pause() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }

    // Every process of the server, the one that speaks to clients first.
    void kill()
    {
        if (pid_ > 0)
            daemons_.insert(daemons_.begin(), pid_);
        pid_ = -1;
        for (pid_t daemon : daemons_) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
        }
        daemons_.clear();
    }

    // Starts `argv` with this server's environment, output to /dev/null, as a child of nobody here: the
    // intermediate process exits, so the program is re-parented away from this process. Its pid, or -1.
    pid_t spawnDetached(const std::vector<std::string>& argv)
    {
        std::vector<char*> args = pointers(argv);
        std::vector<std::string> env = environment_;
        std::vector<char*> envp = pointers(env);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return -1;
        const pid_t middle = ::fork();
        if (middle == 0) {
            // Only async-signal-safe calls from here on.
            ::setsid();
            const pid_t program = ::fork();
            if (program == 0) {
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execve(args[0], args.data(), envp.data());
                ::_exit(127);
            }
            (void)!::write(pipe[1], &program, sizeof program);
            ::_exit(0);
        }
        ::close(pipe[1]);
        pid_t program = -1;
        if (middle > 0) {
            if (::read(pipe[0], &program, sizeof program) != sizeof program)
                program = -1;
            ::waitpid(middle, nullptr, 0);
        }
        ::close(pipe[0]);
        if (program > 0)
            detached_.push_back(program);
        return program;
    }

    // Starts `argv` as an ordinary child with this server's environment, output to /dev/null.
    pid_t spawnChild(const std::vector<std::string>& argv) const { return spawn(argv, "/dev/null"); }

    // Runs pactl with `arguments` against this server; whether it succeeded.
    bool pactl(const std::vector<std::string>& arguments) const { return runPactl(arguments, "/dev/null"); }

    // Runs pactl with `arguments` against this server; what it printed, without the last line's end, or nothing
    // when it failed.
    std::optional<std::string> pactlOutput(const std::vector<std::string>& arguments) const
    {
        const std::filesystem::path printed = folder() / "pactl.out";
        if (!runPactl(arguments, printed))
            return std::nullopt;
        std::ifstream in(printed);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    bool runPactl(const std::vector<std::string>& arguments, const std::filesystem::path& output) const
    {
        std::vector<std::string> argv{"/usr/bin/pactl", "--server=" + server()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t child = spawn(argv, output);
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::filesystem::path socket() const
    {
        return kind_ == SoundServerKind::pipewire ? folder() / "pulse" / "native" : folder() / "native";
    }

    bool startPulseAudio()
    {
        // The socket module comes last, so a socket that accepts means every module is loaded.
        pid_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                      "--log-target=stderr", "-L", "module-null-sink sink_name=speakers", "-L",
                      "module-null-sink sink_name=microphone", "-L", "module-sine sink=microphone frequency=440",
                      "-L", "module-remap-source master=microphone.monitor source_name=mic", "-L",
                      "module-native-protocol-unix socket=" + folder().string() + "/native auth-anonymous=1"},
                     folder() / "daemon.log");
        // The sine plays at a fifth of full volume unless told otherwise; its stream is the first one.
        return waitUntil([&] { return accepts() && pactl({"set-sink-input-volume", "0", "100%"}); });
    }

    bool startPipeWire()
    {
        const std::string dir = folder().string();
        environment_.push_back("PIPEWIRE_RUNTIME_DIR=" + dir);
        environment_.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/bus");
        daemons_.push_back(spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                  "--address=unix:path=" + dir + "/bus"},
                                 folder() / "bus.log"));
        if (!waitUntil([&] { return std::filesystem::exists(folder() / "bus"); }))
            return false;
        daemons_.push_back(spawn({"/usr/bin/pipewire"}, folder() / "pipewire.log"));
        if (!waitUntil([&] { return std::filesystem::exists(folder() / "pipewire-0"); }))
            return false;
        daemons_.push_back(spawn({"/usr/bin/wireplumber"}, folder() / "wireplumber.log"));
        pid_ = spawn({"/usr/bin/pipewire-pulse"}, folder() / "daemon.log");
        if (!waitUntil([&] { return accepts(); }))
            return false;
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=speakers"},
              {"load-module", "module-null-sink", "sink_name=microphone"},
              {"load-module", "module-remap-source", "master=microphone.monitor", "source_name=mic"}})
            if (!pactl(step))
                return false;
        // The session manager makes the defaults known once it has seen the new devices.
        if (!waitUntil([&] { return pactl({"set-default-sink", "speakers"}) && pactl({"set-default-source", "mic"}); }))
            return false;
        microphoneTone_ = std::make_unique<PulseTonePlayer>(server(), "microphone", 440);
        if (!microphoneTone_->ready())
            return false;
        microphoneTone_->startAt(0);
        return true;
    }

    // Polls `condition` for up to 15 s while the server runs.
    template <typename Condition>
    bool waitUntil(Condition condition)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < limit) {
            if (condition())
                return true;
            for (pid_t daemon : daemons_)
                if (daemon <= 0 || ::waitpid(daemon, nullptr, WNOHANG) == daemon)
                    return false;
            if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output) const
    {
        std::vector<char*> args = pointers(argv);
        std::vector<std::string> env = environment_;
        std::vector<char*> envp = pointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    static std::vector<char*> pointers(const std::vector<std::string>& strings)
    {
        std::vector<char*> result;
        for (const std::string& s : strings)
            result.push_back(const_cast<char*>(s.c_str()));
        result.push_back(nullptr);
        return result;
    }

    bool accepts() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket().string();
        if (fd < 0 || path.size() >= sizeof address.sun_path) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        path.copy(address.sun_path, path.size());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    SoundServerKind kind_;
    TemporaryFolder folder_{"pellomar-pulse", "/tmp"};
    std::vector<std::string> environment_;
    pid_t pid_ = -1;               // the process that speaks to clients
    std::vector<pid_t> daemons_;   // the others it needs
    std::vector<pid_t> detached_;
    std::unique_ptr<PulseTonePlayer> microphoneTone_;
};

// A recording stream of this process on `server`, with client properties of the caller's choosing (what a
// client states about itself), started corked or not. Waits at most a few seconds to be ready.
class PulseRecordStream {
public:
    PulseRecordStream(const std::string& server, const std::map<std::string, std::string>& properties, bool corked)
    {
        loop_ = pa_threaded_mainloop_new();
        pa_proplist* list = pa_proplist_new();
        for (const auto& [key, value] : properties)
            pa_proplist_sets(list, key.c_str(), value.c_str());
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), nullptr, list);
        pa_proplist_free(list);
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_unlock(loop_);
        if (!waitFor([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }))
            return;
        pa_threaded_mainloop_lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
        stream_ = pa_stream_new(context_, "capture", &spec, nullptr);
        pa_stream_connect_record(stream_, "mic", nullptr, corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS);
        pa_threaded_mainloop_unlock(loop_);
        ready_ = waitFor([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; });
    }

    ~PulseRecordStream()
    {
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    bool ready() const { return ready_; }

private:
    template <typename Condition>
    bool waitFor(Condition condition)
    {
        for (int i = 0; i < 500; ++i) {
            pa_threaded_mainloop_lock(loop_);
            const bool done = condition();
            pa_threaded_mainloop_unlock(loop_);
            if (done)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
};

// Keeps the private server's null sinks at a low latency while it lives: an idle null sink sleeps two seconds at a
// time and drops what its monitor would carry while it adjusts to a reader, which no real output does. Reads
// the named sources at 10 ms and waits until each has delivered data, so timings measured afterwards are
// the sinks' own.
class PulseSinkWaker {
public:
    PulseSinkWaker(const std::string& server, const std::vector<std::string>& sources)
    {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "waker");
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_unlock(loop_);
        if (!waitFor([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, 500))
            return;
        pa_threaded_mainloop_lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 24'000, 1};
        for (const std::string& source : sources) {
            pa_stream* stream = pa_stream_new(context_, "waker", &spec, nullptr);
            pa_stream_set_read_callback(stream, onRead, this);
            pa_buffer_attr attributes{};
            attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
            attributes.fragsize = std::uint32_t(pa_usec_to_bytes(10'000, &spec));
            pa_stream_connect_record(stream, source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY);
            streams_.push_back(stream);
        }
        pa_threaded_mainloop_unlock(loop_);
        ready_ = waitFor([&] { return reading_.size() == streams_.size(); }, 600);
    }

    ~PulseSinkWaker()
    {
        pa_threaded_mainloop_lock(loop_);
        for (pa_stream* stream : streams_) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    PulseSinkWaker(const PulseSinkWaker&) = delete;
    PulseSinkWaker& operator=(const PulseSinkWaker&) = delete;

    bool ready() const { return ready_; }

private:
    static void onRead(pa_stream* stream, std::size_t, void* data)
    {
        const void* bytes = nullptr;
        std::size_t length = 0;
        while (pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
            if (bytes)
                static_cast<PulseSinkWaker*>(data)->reading_.insert(stream);
            pa_stream_drop(stream);
        }
    }

    template <typename Condition>
    bool waitFor(Condition condition, int steps)
    {
        for (int i = 0; i < steps; ++i) {
            pa_threaded_mainloop_lock(loop_);
            const bool done = condition();
            pa_threaded_mainloop_unlock(loop_);
            if (done)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::vector<pa_stream*> streams_;
    std::set<pa_stream*> reading_;
    bool ready_ = false;
};

} // namespace pellomar
