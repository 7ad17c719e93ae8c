#pragma once

// The Minutes takes of this user, one private folder per take:
//
//   <data home>/<application id>/            0700, repaired when found otherwise
//     MinutesRecordings/                     0700, the root
//       <lower-case id>/                     0700, one take
//         take.json                          0600, the manifest
//         segment-00000001.m4a ...           0600, the parts, numbered from 1
//         upload-progress.json               0600, while the take is partly sent
//         .progress-<UPPER-CASE UUID>        a progress record being written
//       .creating-<lower-case id>/           a take being made, moved into place when complete
//       .confirmed-<lower-case id>/          a fully sent take being deleted
//
// It trusts nothing it finds: every folder must be a real folder of the effective user with mode 0700, every file
// it reads a private regular file with one link, both JSON files at most 16,384 bytes, and a manifest must name
// its own folder. Every path level is opened relative to its parent without following links.
//
// No lock and no cache. The recorder's queue, the audio writer's queue (reserveSegment), the Minutes bridge's
// read queue and the main thread (the bridge's writes) all use it; it relies on exclusive creation, building a
// take under a staging name and moving it into place, replacing the progress record through a flushed temporary
// file and a rename, and renaming a confirmed take aside before deleting it. Refusals throw CallRecorder::Failure (storageUnavailable, recordingNotFound);
// failures of the file calls (FileError) and of decoding (MinutesDecodingError) pass through.

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Unicode.h"
#include "base/UniqueFd.h"
#include "platform/AudioProbe.h"
#include "stores/MinutesUploadProgress.h"
#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/MinutesSavedTake.h"
#include "vocabulary/MinutesTake.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

class MinutesRecordingStore {
public:
    // Moves a folder or file from the first path to the second.
    using MoveOperation = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

    struct Options {
        // The root folder itself, in place of <data home>/<application id>/MinutesRecordings.
        std::optional<std::filesystem::path> root = {};
        // The data folder under which the default root lies; none: the user's ($XDG_DATA_HOME, ~/.local/share).
        std::optional<std::filesystem::path> applicationSupportDirectory = {};
        // The application's id (DeploymentConfig::applicationID), its folder there. Required without a root.
        std::string applicationID = {};
        // Renames a take folder to its confirmed name (confirm and discard). Empty: an exclusive rename inside
        // the root.
        MoveOperation moveConfirmed = {};
        // Puts a written progress temporary in place of "upload-progress.json". Empty: rename(2) inside the
        // take's folder, replacing the old record in one step.
        MoveOperation commitProgress = {};
        // Measures the parts' playable audio. Empty: AudioProbe::system().
        std::shared_ptr<const AudioProbe> audioProbe = {};
        // The current time for pruning. Empty: the system clock.
        const Clock* clock = nullptr;
    };

    static constexpr const char* folderName = "MinutesRecordings";
    static constexpr const char* manifestName = "take.json";
    static constexpr const char* progressName = "upload-progress.json";
    static constexpr const char* progressTemporaryPrefix = ".progress-";
    static constexpr const char* creatingPrefix = ".creating-";
    static constexpr const char* confirmedPrefix = ".confirmed-";
    static constexpr std::int64_t maxSegmentNumber = 99'999'999;
    static constexpr std::size_t maxJsonBytes = 16'384;
    static constexpr double progressTemporaryAgeSeconds = 3'600;

    // Touches no file. Without a root, the store at its standard location, which the recorder and the bridge
    // share. Throws std::invalid_argument with neither a root nor an application id.
    explicit MinutesRecordingStore(Options options);

    const std::optional<std::filesystem::path>& customRoot() const noexcept { return customRoot_; }
    const std::optional<std::filesystem::path>& applicationSupportDirectory() const noexcept
    {
        return applicationSupportDirectory_;
    }
    // The error of every refusal: storageUnavailable.
    CallRecorderRecords::Failure unavailable() const noexcept
    {
        return CallRecorderRecords::Failure(CallRecorderRecords::Failure::Kind::storageUnavailable);
    }

    // Makes the take's folder with its manifest and an empty segment 1 under a staging name, moves it into
    // place, and returns segment 1's path in the final folder. A take never exists under its final name without
    // both; the folders are flushed to the disk, so that holds after a power cut too.
    std::filesystem::path create(const MinutesTake& take) const;
    // Creates the empty segment file of that number (1 to 99,999,999) in the take's folder, exclusively, flushes
    // the folder, and returns its path. Safe from the audio writer's queue: it touches only the file it creates.
    static std::filesystem::path reserveSegment(std::int64_t number, const std::filesystem::path& folder);
    // The take's manifest with its segment files in ascending number, each private and measured (when
    // measuringAudio and not empty). recordingNotFound when the store or the take is absent.
    MinutesSavedTake recover(const Uuid& id, bool measuringAudio = true) const;
    // The take's manifest; none when its folder does not exist. A failure is logged as one skipped take.
    std::optional<MinutesTake> manifest(const Uuid& id) const;
    // The readable manifests of every take but the excluded one, in folder-listing order.
    std::vector<MinutesTake> manifests(const std::optional<Uuid>& excluding = std::nullopt) const;
    // The takes read back and measured, newest first; one that fails or no longer matches its manifest is
    // skipped. Never fails.
    std::vector<MinutesSavedTake> list(const std::vector<MinutesTake>& manifests) const noexcept;
    // list(manifests(excluding)).
    std::vector<MinutesSavedTake> listExcluding(const std::optional<Uuid>& excluding = std::nullopt) const;
    // The take's progress record; none when it has none.
    std::optional<MinutesUploadProgress> progress(const Uuid& id) const;
    // A readable manifest with its progress record, read in the same visit of its folder.
    struct StoredTake {
        MinutesTake take;
        std::optional<MinutesUploadProgress> progress; // none: no record, or an unreadable one
        bool progressUnreadable = false;
    };
    // The readable manifests of every take but the excluded one, each with its progress record, in
    // folder-listing order: one walk of the store where manifests() and progress() per take would open the
    // store again for every take.
    std::vector<StoredTake> manifestsWithProgress(const std::optional<Uuid>& excluding = std::nullopt) const;
    // Replaces the take's progress record durably: until the commit the old record stays whole.
    void writeProgress(const MinutesUploadProgress& progress, const Uuid& id) const;
    // Deletes the segment files numbered up to `through`, after flushing the folder so the record that
    // confirmed them is durable first.
    void removeConfirmedParts(const Uuid& id, std::int64_t through) const;
    // Removes a fully sent take: renamed aside first, so listings stop showing it at once. Like every removal
    // here, flushed to the disk before it returns.
    void confirm(const Uuid& id) const;
    // Removes the take if it exists: renamed aside first, like confirm, so it is never left half removed.
    void discard(const Uuid& id) const;
    // Removes leftover staging and confirmed folders and progress temporaries older than an hour, and settles
    // every take's open part (settleOpenPart). Never fails.
    void prune() const noexcept;
    // The take's newest part, when its writer ended without closing it (the process ended, the disk filled up):
    // cut back to its last whole fragment, or removed when it holds none and earlier parts hold the take's audio.
    // A part a writer still holds is left alone. Never fails.
    void settleOpenPart(const Uuid& id) const noexcept;

private:
    struct Root {
        UniqueFd fd;
        std::filesystem::path url;
    };

    std::optional<Root> root(bool create) const;
    // The take's folder, opened and checked; none when it does not exist.
    std::optional<UniqueFd> takeFolder(const Root& root, const std::string& localId) const;
    std::optional<MinutesTake> readManifest(const Uuid& id, const Root& root) const;
    MinutesSavedTake recoverIn(const Root& root, const Uuid& id, bool measuringAudio) const;
    // Takes the take's folder out of every listing at once, then removes it.
    void moveAsideAndRemove(const Root& root, const std::string& localId) const;
    void removeTerminalDirectories(const Root& root) const;
    void logSkipped(std::size_t count) const;

    std::optional<std::filesystem::path> customRoot_;
    std::optional<std::filesystem::path> applicationSupportDirectory_;
    std::string applicationID_;
    MoveOperation moveConfirmed_;
    MoveOperation commitProgress_;
    std::shared_ptr<const AudioProbe> audioProbe_;
    const Clock* clock_;
    Log log_{"MinutesRecordingStore"};
};

} // namespace pellomar
