#pragma once

#include "platform/AudioProcessList.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace pellomar {

// The audio process list of a PulseAudio-compatible sound server (PulseAudio, or PipeWire's pulse server):
// its recording streams (source outputs) and playing streams (sink inputs), each attributed to the process
// that its client states, once /proc confirms that statement.
//
// One connection is kept between listings on a private main loop that only processes() runs; a listing
// that fails or takes longer than the time-out drops the connection, and the next listing reconnects.
// Not thread-safe: call it from one thread (the detector's queue).
class PulseAudioProcessList final : public AudioProcessList {
public:
    struct Options {
        std::string server;                     // empty: the default server (PULSE_SERVER, the runtime folder)
        std::chrono::milliseconds timeout{500}; // one whole listing, connecting included
        std::filesystem::path procRoot{"/proc"};
    };

    PulseAudioProcessList();
    explicit PulseAudioProcessList(Options options);
    ~PulseAudioProcessList() override;

    std::optional<std::vector<AudioProcess>> processes() override;

private:
    struct Connection;

    Options options_;
    ProcessTable table_;
    ProcessTable::SandboxLookups sandboxLookups_; // from one listing to the next
    std::unique_ptr<Connection> connection_;
};

} // namespace pellomar
