// pellomar-record: runs the real recorder with the sources given on the command line and prints what it reports,
// one JSON object per line. How a person tries the recorder without the window.
//
//   pellomar-record [--mode microphone|callAudio] [--mic SOURCE] [--system SOURCE] [--minutes PROJECT]
//                   [--seconds N] [--data FOLDER] [--speed X] [--part-bytes N]
//
// SOURCE is "server" (the sound server: its default input as the microphone, its default output's monitor as the
// system audio; the default for both), "tone" or "tone:HZ" (endless: 440 Hz for the microphone, 660 Hz for the
// system audio), or "wav:FILE" (any sound file FFmpeg reads; its capture ends when the file does).
// --minutes records a Minutes take for that project code instead of a plain recording.
// --seconds stops after that many seconds; without it the recording runs until SIGINT or SIGTERM.
// --data keeps recordings in FOLDER/Recordings and takes in FOLDER/MinutesRecordings instead of the user's data
// folder. --speed plays tones and files that many times faster than real time. --part-bytes lowers the byte limit of
// a file (plain) or a part (Minutes), to see the limit or a rollover without recording for hours.
//
// Lines: {"event":"state","recording":true|false}, {"event":"started","status":{...}},
// {"event":"finished","recording":{...}} for a plain recording, {"event":"finished","take":{...},"stopped":{...}}
// for a take, {"event":"failed","error":"..."}. Exit status 0 when a recording was made, 1 when none was.

#include "ToolSources.h"
#include "base/DeploymentConfig.h"
#include "base/Json.h"
#include "base/async/Async.h"
#include "recorder/CallRecorder.h"
#include "recorder/PulseMicrophoneSource.h"
#include "recorder/PulseSystemAudioSource.h"

#include <glib-unix.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

using namespace pellomar;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void usage(const std::string& problem)
{
    std::cerr << "pellomar-record: " << problem << "\n"
              << "usage: pellomar-record [--mode microphone|callAudio] [--mic SOURCE] [--system SOURCE]\n"
              << "                       [--minutes PROJECT] [--seconds N] [--data FOLDER] [--speed X]\n"
              << "                       [--part-bytes N]\n"
              << "SOURCE: server | tone | tone:HZ | wav:FILE\n";
    std::exit(2);
}

double number(const std::string& text, const std::string& option)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(value) || value <= 0)
        usage("bad value for " + option);
    return value;
}

std::shared_ptr<tools::PlayedSource> played(const std::string& spec, double defaultFrequency, double speed)
{
    if (spec == "tone")
        return tools::PlayedSource::tone(defaultFrequency, speed);
    if (spec.rfind("tone:", 0) == 0)
        return tools::PlayedSource::tone(number(spec.substr(5), "tone"), speed);
    if (spec.rfind("wav:", 0) == 0) {
        try {
            return tools::PlayedSource::file(spec.substr(4), speed);
        } catch (const std::exception& error) {
            usage("cannot read " + spec.substr(4) + ": " + error.what());
        }
    }
    usage("unknown source " + spec);
}

std::shared_ptr<MicrophoneSource> microphoneSource(const std::string& spec, double speed)
{
    if (spec == "server")
        return std::make_shared<PulseMicrophoneSource>();
    return played(spec, 440, speed);
}

std::shared_ptr<SystemAudioSource> systemAudioSource(const std::string& spec, double speed)
{
    if (spec == "server")
        return std::make_shared<PulseSystemAudioSource>();
    return played(spec, 660, speed);
}

void print(Json line)
{
    std::cout << line.dump() << std::endl;
}

struct Run {
    std::shared_ptr<CallRecorder> recorder;
    ToolsBridgePolicy::RecordingMode mode = ToolsBridgePolicy::RecordingMode::microphone;
    std::optional<MinutesTake> take;
    std::optional<double> seconds;
    CancellationSource finish; // a signal, or the recording ending by itself
    GMainLoop* loop = nullptr;
    int status = 1;
};

Task<void> record(Run& run)
{
    try {
        const CallRecorder::Status started = co_await run.recorder->start(run.mode, run.take);
        print({{"event", "started"}, {"status", started.dictionary()}});
    } catch (const std::exception& error) {
        print({{"event", "failed"}, {"error", error.what()}});
        g_main_loop_quit(run.loop);
        co_return;
    }
    run.status = 0;
    try {
        co_await sleepFor(run.seconds ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::duration<double>(*run.seconds))
                                      : std::chrono::hours(24 * 365),
                          run.finish.token());
    } catch (const CancelledError&) {
    }

    std::optional<std::string> stopError;
    try {
        if (run.take) {
            const MinutesSavedTake saved = co_await run.recorder->stopMinutes(run.take->id);
            const MinutesSnapshot snapshot = co_await run.recorder->minutesSnapshot();
            Json line = {{"event", "finished"}, {"take", saved.stopResult()}};
            if (snapshot.stopped)
                line["stopped"] = snapshot.stopped->event();
            print(line);
        } else {
            const CallRecorder::CompletedRecording done = co_await run.recorder->stop();
            print({{"event", "finished"}, {"recording", done.dictionary()}});
        }
    } catch (const std::exception& error) {
        stopError = error.what();
    }
    if (stopError) {
        // It may have ended by itself (an interruption): report what the recorder kept.
        const CallRecorder::Status status = co_await run.recorder->status();
        const MinutesSnapshot snapshot = co_await run.recorder->minutesSnapshot();
        if (run.take && snapshot.stopped)
            print({{"event", "finished"}, {"stopped", snapshot.stopped->event()}});
        else if (!run.take && status.latestRecording)
            print({{"event", "finished"}, {"recording", status.latestRecording->dictionary()}});
        else
            print({{"event", "failed"}, {"error", *stopError}, {"status", status.dictionary()}});
    }
    co_await run.recorder->shutdown();
    g_main_loop_quit(run.loop);
}

gboolean onSignal(gpointer data)
{
    static_cast<Run*>(data)->finish.cancel();
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv)
{
    std::string micSpec = "server", systemSpec = "server";
    std::optional<std::string> project;
    std::optional<fs::path> data;
    std::optional<std::int64_t> partBytes;
    double speed = 1;
    Run run;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--mode") {
            const auto mode = ToolsBridgePolicy::recordingModeFromWireName(value());
            if (!mode)
                usage("--mode is microphone or callAudio");
            run.mode = *mode;
        } else if (arg == "--mic") {
            micSpec = value();
        } else if (arg == "--system") {
            systemSpec = value();
        } else if (arg == "--minutes") {
            project = value();
        } else if (arg == "--seconds") {
            run.seconds = number(value(), arg);
        } else if (arg == "--data") {
            data = value();
        } else if (arg == "--speed") {
            speed = number(value(), arg);
        } else if (arg == "--part-bytes") {
            partBytes = static_cast<std::int64_t>(number(value(), arg));
        } else {
            usage("unknown option " + arg);
        }
    }

    CallRecorder::Options options;
    options.applicationID = DeploymentConfig::fromBuild().applicationID; // the standard folders without --data
    options.microphone = microphoneSource(micSpec, speed);
    options.systemAudio = systemAudioSource(systemSpec, speed);
    if (data) {
        std::error_code ignored;
        fs::create_directories(*data, ignored);
        options.directory = *data / "Recordings";
        options.minutesStore = std::make_shared<const MinutesRecordingStore>(
            MinutesRecordingStore::Options{.root = *data / MinutesRecordingStore::folderName});
    }
    if (partBytes) {
        options.makeWriter = [limit = *partBytes](const fs::path& file, bool mix, std::int64_t,
                                                  AudioCaptureWriter::EventHandler onEvent) {
            return AudioCaptureWriter::makeWriter(file, mix, limit, std::move(onEvent));
        };
    }
    options.onStateChange = [&run](bool recording) {
        print({{"event", "state"}, {"recording", recording}});
        if (!recording)
            run.finish.cancel();
    };
    run.recorder = CallRecorder::create(std::move(options));
    if (project) {
        const auto start = ToolsBridgePolicy::MinutesStart{*project, std::nullopt, std::nullopt};
        run.take = MinutesTake(start, "pellomar-record", std::chrono::system_clock::now());
    }

    run.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, onSignal, &run);
    g_unix_signal_add(SIGTERM, onSignal, &run);
    spawn(record(run), "recording");
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    run.recorder.reset();
    return run.status;
}
