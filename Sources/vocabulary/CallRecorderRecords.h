#pragma once

// The values through which the recorder reports to the rest of the application: a finished recording, the
// recorder's state as the page sees it, one chunk of a published recording, and the one error vocabulary of
// everything that records or keeps audio. They are plain values that cross the recorder's queue by copy.
//
// They are nested in CallRecorderRecords, which CallRecorder derives from, so that callers name them
// CallRecorder::Failure, CallRecorder::Status, ... while code that only needs the records does not depend on
// the recorder itself.

#include "base/Json.h"
#include "base/Unicode.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

struct CallRecorderRecords {
    // What the page and the server are told every recording file is.
    static constexpr const char* recordingMimeType = "audio/mp4";

    // One finished recording, plain or Minutes take.
    struct CompletedRecording {
        Uuid id; // plain: the session's id, which names the published file; Minutes: the take's id
        ToolsBridgePolicy::RecordingMode mode = ToolsBridgePolicy::RecordingMode::microphone;
        double durationSeconds = 0;
        std::int64_t byteSize = 0; // Minutes: the largest segment, not the sum
        std::string mimeType = recordingMimeType;
        std::chrono::system_clock::time_point createdAt; // the end of finalization
        bool interrupted = false;
        // Plain: a sentence for people; Minutes: "size_limit", "encode_error" or
        // "interruption_ended_without_resume".
        std::optional<std::string> interruptionReason;

        // The page form; "interruptionReason" only when set.
        Json dictionary() const;

        bool operator==(const CompletedRecording&) const = default;
    };

    // The recorder's state for the page.
    struct Status {
        bool isRecording = false;
        std::optional<Uuid> activeRecordingID;
        std::optional<ToolsBridgePolicy::RecordingMode> activeMode;
        double elapsedSeconds = 0;
        bool supportsCallAudio = false;
        // "granted", "denied", "restricted", "prompt" (not yet asked) or "unknown".
        std::string microphonePermission;
        std::optional<CompletedRecording> latestRecording;
        std::optional<std::string> lastError;

        // The page form; every unset optional is left out, no key ever holds null.
        Json dictionary() const;

        bool operator==(const Status&) const = default;
    };

    // One slice of a published recording. It has no page form of its own: the bridge builds the reply.
    struct Chunk {
        std::vector<std::uint8_t> data;
        std::int64_t offset = 0;     // file offset at which data begins
        std::int64_t totalBytes = 0; // size of the whole file
        bool eof = false;            // the slice reaches the end of the file

        bool operator==(const Chunk&) const = default;
    };

    // The recorder's typed error: what() is the case's fixed sentence, byte for byte.
    class Failure : public std::exception {
    public:
        enum class Kind : std::uint8_t {
            alreadyRecording,
            notRecording,
            microphonePermissionDenied,
            screenRecordingPermissionDenied,
            systemAudioRequiresMacOS13,
            noDisplayAvailable,
            storageUnavailable,
            recordingNotFound,
            recordingTooLarge,
            captureStartFailed,
            writeFailed,
            quitInProgress,
        };
        static constexpr std::size_t kindCount = 12;
        static const std::array<Kind, kindCount> allKinds;

        explicit Failure(Kind kind) noexcept : kind_(kind) {}

        Kind kind() const noexcept { return kind_; }
        // The sentence shown to people; never empty.
        std::string_view errorDescription() const noexcept { return sentence(kind_); }
        const char* what() const noexcept override;

        static std::string_view sentence(Kind kind) noexcept;

        friend bool operator==(const Failure& a, const Failure& b) noexcept { return a.kind_ == b.kind_; }

    private:
        Kind kind_;
    };
};

// Seconds as the page gets them: rounded to two decimals, halves away from zero (0.125 gives 0.13).
double roundedSecondsForPage(double seconds);

} // namespace pellomar

template <>
struct std::hash<pellomar::CallRecorderRecords::Failure> {
    std::size_t operator()(const pellomar::CallRecorderRecords::Failure& failure) const noexcept {
        return std::hash<int>()(static_cast<int>(failure.kind()));
    }
};
