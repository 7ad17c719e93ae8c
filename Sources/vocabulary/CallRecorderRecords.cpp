/*
 * Turns the recorder's failures and records into what the page receives. A failure's kind selects
 * a fixed sentence, which also serves as the exception text. Recordings and status become JSON
 * objects with rounded times and lower-case identifiers, and a status embeds its latest recording
 * through the same conversion. Optional values are left out when unset, so the page must test for
 * the key.
 */
#include "vocabulary/CallRecorderRecords.h"

#include <cmath>

namespace pellomar {

namespace {

using Kind = CallRecorderRecords::Failure::Kind;

// Indexed by Kind. They reach the page and the user unchanged.
constexpr std::array<std::string_view, CallRecorderRecords::Failure::kindCount> sentences{
    "A recording is already in progress.",
    "No recording is currently in progress.",
    "Allow microphone access for Pellomar in the desktop\u2019s privacy and sound settings.",
    // Linux has no screen-recording permission: system audio fails to start when the sound server does.
    "System audio couldn\u2019t be recorded. Check that a sound server (PulseAudio or PipeWire) is running.",
    "Call audio capture requires macOS 13 or later.",
    // System audio is the monitor of the sound server's default output, not of a display.
    "No sound output device was found for system audio capture. Connect or choose an output device.",
    "The private recordings folder couldn\u2019t be opened.",
    "That recording is no longer available.",
    "The recording reached the maximum file size.",
    "Audio recording couldn\u2019t be started.",
    "Audio recording couldn\u2019t be saved to disk.",
    "Finish or cancel quitting before starting a recording.",
};

// The loop casts each index to a Kind, so the enumerators must run from 0 without gaps, in the
// order of the sentences above.
constexpr std::array<Kind, CallRecorderRecords::Failure::kindCount> makeAllKinds() {
    std::array<Kind, CallRecorderRecords::Failure::kindCount> kinds{};
    for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = static_cast<Kind>(i);
    return kinds;
}

} // namespace

const std::array<Kind, CallRecorderRecords::Failure::kindCount> CallRecorderRecords::Failure::allKinds =
    makeAllKinds();

// No range check is made: the kind must be one of the declared enumerators.
std::string_view CallRecorderRecords::Failure::sentence(Kind kind) noexcept {
    return sentences[static_cast<std::size_t>(kind)];
}

const char* CallRecorderRecords::Failure::what() const noexcept {
    // Each sentence is a literal, so its view is null-terminated.
    return sentence(kind_).data();
}

// Rounds to hundredths: 12.346 becomes 1234.6, then 1235, then 12.35. Halves round away from zero.
double roundedSecondsForPage(double seconds) {
    return std::round(seconds * 100) / 100;
}

Json CallRecorderRecords::CompletedRecording::dictionary() const {
    Json page = Json::object();
    // Status writes its active identifier in lower case too, so the page can compare the two as
    // plain text.
    page["recordingId"] = id.lowercased();
    page["mode"] = std::string(ToolsBridgePolicy::wireName(mode));
    page["durationSeconds"] = roundedSecondsForPage(durationSeconds);
    page["byteSize"] = byteSize;
    page["mimeType"] = mimeType;
    page["createdAt"] = iso8601UTC(createdAt);
    page["interrupted"] = interrupted;
    // Written separately from "interrupted": an interrupted recording without a known reason
    // simply has no such key.
    if (interruptionReason) page["interruptionReason"] = *interruptionReason;
    return page;
}

Json CallRecorderRecords::Status::dictionary() const {
    Json page = Json::object();
    page["isRecording"] = isRecording;
    page["elapsedSeconds"] = roundedSecondsForPage(elapsedSeconds);
    page["supportsCallAudio"] = supportsCallAudio;
    page["microphonePermission"] = microphonePermission;
    // The identifier and the mode are tested one by one; neither is derived from isRecording, so
    // whoever fills the status must keep the three consistent.
    if (activeRecordingID) page["activeRecordingId"] = activeRecordingID->lowercased();
    if (activeMode) page["activeMode"] = std::string(ToolsBridgePolicy::wireName(*activeMode));
    if (latestRecording) page["latestRecording"] = latestRecording->dictionary();
    if (lastError) page["lastError"] = *lastError;
    return page;
}

} // namespace pellomar
