#pragma once

// The recorder's two audio inputs: the microphone and the system's audio output. Each source starts a
// capture that hands blocks of 32-bit float samples at 24,000 Hz, stamped with the host clock (CLOCK_MONOTONIC
// in seconds) at their first frame, and reports the one event that ends it. The Linux sources speak to the
// sound server; tests use scripted ones.

#include "base/async/Task.h"

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace pellomar {

// A running capture. After stop() returns no block and no terminal event reaches the handlers. stop() may be
// called more than once, never throws, and never waits on the sound server for more than a few seconds.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    virtual Task<void> stop() = 0;
};

// Called on the source's own thread, one block at a time; the spans are valid only during the call. Both
// channels hold the same number of frames (mono input is given as the same samples twice).
using AudioBlockHandler =
    std::function<void(std::span<const float> left, std::span<const float> right, double timestampSeconds)>;
// Called at most once, from any thread, with the sentence of what ended the capture.
using AudioTerminalHandler = std::function<void(std::string sentence)>;

class MicrophoneSource {
public:
    virtual ~MicrophoneSource() = default;

    // "granted", "denied", "restricted", "prompt" (not yet asked) or "unknown".
    virtual std::string authorizationStatus() = 0;
    // Asks once where the platform asks; answers whether access is granted.
    virtual Task<bool> requestAccess() = 0;
    // Throws CallRecorder::Failure(captureStartFailed) when no usable input exists; nothing runs then.
    virtual Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) = 0;
};

class SystemAudioSource {
public:
    virtual ~SystemAudioSource() = default;

    // Whether this platform can capture its audio output at all.
    virtual bool isSupported() = 0;
    // Whether a capture could start now (an output device whose audio can be captured exists).
    virtual Task<bool> preflight() = 0;
    // Throws CallRecorder::Failure: screenRecordingPermissionDenied when the sound server cannot be reached,
    // noDisplayAvailable when there is no output to capture.
    virtual Task<std::unique_ptr<AudioCapture>> start(AudioBlockHandler onBlock, AudioTerminalHandler onEnded) = 0;
};

} // namespace pellomar
