#pragma once

// The process's one connection to the sound server (PulseAudio, or PipeWire's pulse server): a threaded main
// loop started on first use, a context that is made again after the server went away, and the record streams
// of the captures. Every wait on the server is bounded by the connection's time-out; nothing here blocks on it.
//
// Stream data and terminal events are delivered on the loop's own thread, one at a time.

#include "base/async/Task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct pa_threaded_mainloop;

namespace pellomar {

class PulseConnection {
public:
    struct Options {
        std::string server;                      // empty: the default server (PULSE_SERVER, the runtime folder)
        std::chrono::milliseconds timeout{3000}; // one whole start: connecting, queries, the stream's readiness
    };

    // What every capture stream delivers: 32-bit float, interleaved, 2 channels at 24,000 Hz (the server
    // converts), in fragments of about 40 ms.
    static constexpr double sampleRate = 24'000;
    static constexpr std::uint32_t channels = 2;
    static constexpr std::chrono::milliseconds fragment{40};

    enum class Device {
        defaultSource,      // the default input, unless that is only a monitor of an output
        defaultSinkMonitor, // what the default output plays
    };

    enum class EndReason {
        streamFailed,   // the stream or the whole connection failed (the server went away, the device vanished)
        moved,          // the server moved the stream to another device
        defaultChanged, // the default input (for the source) or output (for the monitor) is another one now
    };

    // Why a start failed; its description is for the log.
    class StartError : public std::exception {
    public:
        enum class Kind { noServer, noDevice, unusableFormat, streamFailed };
        StartError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
        Kind kind() const noexcept { return kind_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Kind kind_;
        std::string description_;
    };

    struct StreamHandlers {
        // One fragment: `frames` interleaved frames of `channels` floats at `rate`, whose first frame was
        // captured at `timestampSeconds` on the host clock (CLOCK_MONOTONIC).
        std::function<void(const float* samples, std::size_t frames, std::uint32_t channels, double rate,
                           double timestampSeconds)>
            onData;
        // Once; no data follows it.
        std::function<void(EndReason)> onEnded;
    };

    // A running record stream. Destroying it (or stop()) ends it: no handler runs after that returns.
    class RecordStream {
    public:
        ~RecordStream();
        RecordStream(const RecordStream&) = delete;
        RecordStream& operator=(const RecordStream&) = delete;
        void stop();

    private:
        friend class PulseConnection;
        struct State;
        explicit RecordStream(std::unique_ptr<State> state);
        std::unique_ptr<State> state_;
    };

    // The connection of this process to the default server; never destroyed.
    static std::shared_ptr<PulseConnection> shared();

    explicit PulseConnection(Options options);
    // Fails what is still starting and stops the loop. Streams it made must be gone first.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Starts a record stream on `device`; throws StartError. The handlers may run before this returns.
    Task<std::unique_ptr<RecordStream>> record(Device device, StreamHandlers handlers);
    // Whether the default output has a monitor to capture; false when the server cannot tell in time.
    Task<bool> defaultSinkHasMonitor();

    const Options& options() const noexcept { return options_; }

private:
    struct Attempt;
    struct Core;

    Options options_;
    std::unique_ptr<Core> core_;
};

} // namespace pellomar
