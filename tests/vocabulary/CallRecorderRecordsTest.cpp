/*
 * Pins down what the recorder's value types show to the outside: the sentence of each failure kind
 * and the JSON that recordings and statuses turn into. The failure tests compare a golden table
 * with allKinds and then use Failure as an exception and as a set element. The record tests fill
 * in a struct, call dictionary() and check key names, key order, number rounding and which
 * optional keys are left out. Nothing is recorded and no file is touched; the inputs are plain
 * values.
 */
#include "vocabulary/CallRecorderRecords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

namespace pellomar {
namespace {

using Records = CallRecorderRecords;
using Failure = Records::Failure;
using Mode = ToolsBridgePolicy::RecordingMode;

// Returns the keys in the order in which items() yields them, so comparing the result with a
// vector checks the order as well as the set of keys.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

std::chrono::system_clock::time_point at(std::chrono::sys_days day, std::chrono::milliseconds sinceMidnight) {
    return day + sinceMidnight;
}

// Written with the characters themselves, so the test does not share the source's escapes.
TEST(CallRecorderFailure, SentencesByteForByte) {
    // The order of the rows matters: row i is compared with allKinds[i]. A new kind needs a row at
    // the same position here.
    const std::vector<std::pair<Failure::Kind, std::string>> golden{
        {Failure::Kind::alreadyRecording, "A recording is already in progress."},
        {Failure::Kind::notRecording, "No recording is currently in progress."},
        {Failure::Kind::microphonePermissionDenied,
         "Allow microphone access for Pellomar in the desktop’s privacy and sound settings."},
        {Failure::Kind::screenRecordingPermissionDenied,
         "System audio couldn’t be recorded. Check that a sound server (PulseAudio or PipeWire) is running."},
        {Failure::Kind::systemAudioRequiresMacOS13, "Call audio capture requires macOS 13 or later."},
        {Failure::Kind::noDisplayAvailable,
         "No sound output device was found for system audio capture. Connect or choose an output device."},
        {Failure::Kind::storageUnavailable, "The private recordings folder couldn’t be opened."},
        {Failure::Kind::recordingNotFound, "That recording is no longer available."},
        {Failure::Kind::recordingTooLarge, "The recording reached the maximum file size."},
        {Failure::Kind::captureStartFailed, "Audio recording couldn’t be started."},
        {Failure::Kind::writeFailed, "Audio recording couldn’t be saved to disk."},
        {Failure::Kind::quitInProgress, "Finish or cancel quitting before starting a recording."},
    };
    // Fatal on purpose, since the loop below indexes allKinds by the row number of this table and
    // needs both to have the same length.
    ASSERT_EQ(Failure::allKinds.size(), golden.size());
    for (std::size_t i = 0; i < golden.size(); ++i) {
        const auto& [kind, sentence] = golden[i];
        EXPECT_EQ(Failure::allKinds[i], kind) << "declaration order";
        const Failure failure(kind);
        // what() and errorDescription() must give the same sentence, so callers may use either.
        EXPECT_EQ(std::string(failure.what()), sentence);
        EXPECT_EQ(failure.errorDescription(), sentence);
    }
    // The typographic marks are the exact code points, not look-alikes.
    EXPECT_NE(std::string(Failure(Failure::Kind::writeFailed).what()).find("couldn\xE2\x80\x99t"), std::string::npos);
    const std::string microphone = Failure(Failure::Kind::microphonePermissionDenied).what();
    EXPECT_EQ(microphone.find("Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 Microphone."),
              microphone.find("Settings "));
}

TEST(CallRecorderFailure, ThrownAndCaughtAsOneErrorVocabulary) {
    try {
        throw Failure(Failure::Kind::recordingNotFound);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "That recording is no longer available.");
        // The cast works on the object caught by reference through its base class, so the kind
        // survives a handler that knows only std::exception.
        const auto* failure = dynamic_cast<const Failure*>(&error);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(*failure, Failure(Failure::Kind::recordingNotFound));
        EXPECT_NE(*failure, Failure(Failure::Kind::storageUnavailable));
    }
    // Needs both a hash and an equality for Failure. Three elements go in, and the two equal
    // writeFailed values collapse into one, which leaves 2.
    const std::unordered_set<Failure> set{Failure(Failure::Kind::writeFailed), Failure(Failure::Kind::writeFailed),
                                          Failure(Failure::Kind::notRecording)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(CallRecorderRecords, SecondsForThePage) {
    // Rounds to two decimals with halves going away from zero. 0.125 is exact in binary, so it is
    // a true tie: it gives 0.13, where rounding half to even would give 0.12, and -0.125 mirrors
    // it as -0.13. 0.004 and 0.005 lie on either side of the step from 0 to 0.01.
    const std::vector<std::pair<double, double>> cases{
        {0.125, 0.13}, {61.0, 61.0}, {0.0, 0.0}, {0.004, 0.0}, {0.005, 0.01}, {12.344, 12.34},
        {12.345678, 12.35}, {14'400.0, 14'400.0}, {-0.125, -0.13}};
    for (const auto& [seconds, expected] : cases) EXPECT_DOUBLE_EQ(roundedSecondsForPage(seconds), expected) << seconds;
}

TEST(CallRecorderRecords, CompletedRecordingDictionary) {
    using namespace std::chrono;
    Records::CompletedRecording recording;
    // Given in upper case so that the lower-case identifier expected below proves the conversion.
    recording.id = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    recording.mode = Mode::callAudio;
    recording.durationSeconds = 0.125;
    recording.byteSize = 49'999'999;
    // With 999 ms, rounding would move the time on to 09:05:08, so the expected 09:05:07 can only
    // come from cutting the fraction off.
    recording.createdAt = at(sys_days{2026y / March / 4}, 9h + 5min + 7s + 999ms);
    // Checked before dictionary() and never assigned here, so this is the default of a new
    // recording.
    EXPECT_EQ(recording.mimeType, "audio/mp4");

    const Json page = recording.dictionary();
    // interruptionReason is unset and must not appear at all, not even as null.
    EXPECT_EQ(keysOf(page), (std::vector<std::string>{"recordingId", "mode", "durationSeconds", "byteSize", "mimeType",
                                                      "createdAt", "interrupted"}));
    EXPECT_EQ(page["recordingId"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(page["mode"], "callAudio");
    EXPECT_DOUBLE_EQ(page["durationSeconds"].get<double>(), 0.13);
    EXPECT_EQ(page["byteSize"].get<std::int64_t>(), 49'999'999);
    EXPECT_EQ(page["mimeType"], "audio/mp4");
    EXPECT_EQ(page["createdAt"], "2026-03-04T09:05:07Z"); // whole seconds, the fraction dropped
    EXPECT_EQ(page["interrupted"], false);
}

// Zero duration and zero size must still be written as numbers, and the reason key appears once a
// reason is set. The mode is not assigned, so "microphone" below is the default.
TEST(CallRecorderRecords, MinutesTakeThatFailedToReadBack) {
    Records::CompletedRecording take;
    take.id = Uuid::random();
    take.durationSeconds = 0;
    take.byteSize = 0;
    take.interrupted = true;
    take.interruptionReason = "encode_error";
    const Json page = take.dictionary();
    EXPECT_EQ(page["durationSeconds"].get<double>(), 0.0);
    EXPECT_EQ(page["byteSize"].get<std::int64_t>(), 0);
    EXPECT_EQ(page["interrupted"], true);
    EXPECT_EQ(page["interruptionReason"], "encode_error");
    EXPECT_EQ(page["mode"], "microphone");
}

TEST(CallRecorderRecords, IdleStatusHasExactlyFourKeys) {
    // isRecording and elapsedSeconds keep their defaults, yet both must be in the output; the
    // optional members that are left unset add no key.
    Records::Status status;
    status.supportsCallAudio = true;
    status.microphonePermission = "prompt";
    const Json page = status.dictionary();
    EXPECT_EQ(keysOf(page),
              (std::vector<std::string>{"isRecording", "elapsedSeconds", "supportsCallAudio", "microphonePermission"}));
    EXPECT_EQ(page["isRecording"], false);
    // Separates a real 0 from null or a string before the value is read as a double.
    EXPECT_TRUE(page["elapsedSeconds"].is_number());
    EXPECT_EQ(page["elapsedSeconds"].get<double>(), 0.0);
    EXPECT_EQ(page["supportsCallAudio"], true);
    EXPECT_EQ(page["microphonePermission"], "prompt");
}

TEST(CallRecorderRecords, RecordingStatusNestsLatestRecordingWithoutNulls) {
    Records::CompletedRecording latest;
    latest.id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    latest.durationSeconds = 61.0;
    latest.byteSize = 1234;
    latest.interrupted = true;
    latest.interruptionReason = "The microphone changed.";

    Records::Status status;
    status.isRecording = true;
    // Upper case again, to show that the active recording's identifier is lowered in the same way
    // as a finished one's.
    status.activeRecordingID = *Uuid::parse("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11");
    status.activeMode = Mode::microphone;
    status.elapsedSeconds = 3.14159;
    status.microphonePermission = "granted";
    status.latestRecording = latest;
    status.lastError = "Audio recording couldn’t be started.";

    const Json page = status.dictionary();
    EXPECT_EQ(page["activeRecordingId"], "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
    EXPECT_EQ(page["activeMode"], "microphone");
    EXPECT_DOUBLE_EQ(page["elapsedSeconds"].get<double>(), 3.14);
    // The nested object must equal what the recording produces by itself, so the page can read
    // both with the same code.
    EXPECT_EQ(page["latestRecording"], latest.dictionary());
    EXPECT_EQ(page["latestRecording"]["interruptionReason"], "The microphone changed.");
    EXPECT_EQ(page["lastError"], "Audio recording couldn’t be started.");
    // The page's key ends in "Id" while the C++ member ends in "ID"; the member's spelling must
    // not leak out.
    EXPECT_FALSE(page.contains("activeRecordingID"));

    // An uninterrupted latest recording nests without the reason key; nothing anywhere is null.
    status.latestRecording->interrupted = false;
    // The flag and the reason are separate members, so both have to be cleared to describe an
    // uninterrupted recording.
    status.latestRecording->interruptionReason.reset();
    const Json nested = status.dictionary()["latestRecording"];
    EXPECT_EQ(nested["interrupted"], false);
    EXPECT_FALSE(nested.contains("interruptionReason"));
    // Searching the whole text covers nested objects too. It works because no string value in this
    // status contains the letters "null".
    EXPECT_EQ(json::dump(status.dictionary()).find("null"), std::string::npos);
}

} // namespace
} // namespace pellomar
