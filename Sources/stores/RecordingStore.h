#pragma once

// The private folder of plain (non-Minutes) recordings: a recording is staged in a folder of its own while it is
// made, published under its id by a hard link, read back in chunks for the page, discarded on request, and
// abandoned staging folders are pruned. Every operation works through descriptors: each level of the store's
// path below the user's data folder is opened relative to its parent without following links and must be a
// folder of the effective user; files must be regular files of that user.
//
// Layout: <data home>/<application id>/Recordings/
//     <lower-case id>.m4a          published recording, 0600
//     <lower-case id>.unread       its record, 0600, until the page has read or discarded it
//     .tmp-<lower-case id>/        staging folder, 0700
//         recording.m4a            the file being recorded
//
// What the page has not been told of stays in the store, beside the recording: whatever ends the application
// after a recording was published (a quit, the display going away, a power cut), the next launch offers it to the
// page again, so no recording stays where the page cannot reach it. Names and records are flushed to the disk as
// they change (the staging folder, a publish, a record), so a power cut keeps what a process that ends keeps.
//
// No lock and no cache: the recorder calls it from its own queue only. Failures are CallRecorder::Failure.

#include "base/Clock.h"
#include "base/Unicode.h"
#include "base/UniqueFd.h"
#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

class RecordingStore {
public:
    struct StagedRecording {
        Uuid id;
        std::string tempDirName;       // ".tmp-" + lower-case id
        std::filesystem::path fileURL; // store / tempDirName / "recording.m4a": where the writer records

        bool operator==(const StagedRecording&) const = default;
    };

    static constexpr const char* folderName = "Recordings";
    static constexpr const char* stagingPrefix = ".tmp-";
    static constexpr const char* stagedFileName = "recording.m4a";
    static constexpr const char* unreadSuffix = ".unread";
    static constexpr double orphanAgeSeconds = 86'400;

    // The store at its standard location, <data home>/<application id>/Recordings, for the application of that
    // id (DeploymentConfig::applicationID). Throws std::invalid_argument for an empty id.
    static RecordingStore standard(std::string applicationID, const Clock& clock = SystemClock::shared());
    // The store folder itself: its parent is opened by path and only its last component is opened, created and
    // checked.
    explicit RecordingStore(std::filesystem::path directory, const Clock& clock = SystemClock::shared());

    const std::optional<std::filesystem::path>& customDirectory() const noexcept { return customDirectory_; }

    // Opens the store (creating what is missing) and makes the staging folder; the writer creates the file.
    StagedRecording createStagedRecording(const Uuid& id) const;
    // Moves the staged file to its published name and returns its size. Empty: writeFailed; above maxBytes:
    // recordingTooLarge; any other refusal: storageUnavailable. On failure the staging folder stays as it is.
    std::int64_t publishStagedRecording(const StagedRecording& staged, std::int64_t maxBytes) const;
    // Removes a staging folder and its file; never fails.
    void cleanupStaging(const StagedRecording& staged) const noexcept;
    // Removes staging folders unchanged for 24 hours, sparing the given id's; never fails.
    void pruneOrphans(const std::optional<Uuid>& preserving) const noexcept;
    // Keeps the recording's mode with its staged file, for recoverInterrupted(). Best effort.
    void noteMode(const StagedRecording& staged, ToolsBridgePolicy::RecordingMode mode) const noexcept;
    // Publishes the staged recordings whose writer ended without finishing them (the process was killed or
    // lost its display), sparing the given id's and any file a writer still holds: each is cut back to its
    // last whole fragment and published as interrupted ("App closed."), with the audio it holds as its
    // duration and its last change as its creation, and noted as unread unless its record is there already
    // (its own run wrote one before publishing). One already published under its name, whose staged name
    // stayed, has that name removed. A staged file without any whole fragment is left for pruneOrphans; one
    // that cannot be published stays, with its record, for the next launch. Never fails; returns what it
    // published.
    std::vector<CallRecorderRecords::CompletedRecording> recoverInterrupted(
        const std::optional<Uuid>& preserving) const noexcept;
    // Keeps the finished recording's record beside it until the page reads or discards it (clearUnread): written
    // whole to a private file (0600, created exclusively, never through a link) and flushed with its folder.
    // Written before the recording is published, so a published recording always has it. Best effort.
    void noteUnread(const CallRecorderRecords::CompletedRecording& recording) const noexcept;
    // The page has read or discarded the recording: its record goes, flushed to the disk. Best effort.
    void clearUnread(const Uuid& id) const noexcept;
    // The newest published recording the page has not read or discarded, with the record kept for it (its size
    // the file's own); a record that cannot be read gives the record a recovered recording gets. Records whose
    // recording is gone (and that no staging folder may still publish) are removed, and so are the temporary
    // files of records a writer left unfinished a day ago. Never fails.
    std::optional<CallRecorderRecords::CompletedRecording> newestUnread() const noexcept;
    // A slice of a published recording.
    CallRecorderRecords::Chunk readChunk(const ToolsBridgePolicy::RecordingChunkRequest& request) const;
    // Deletes a published recording, flushed to the disk before it returns.
    void discard(const Uuid& id) const;

private:
    friend struct RecordingStoreTestSeam; // tests only: a file system that refuses hard links

    struct Location {
        std::filesystem::path base;
        std::vector<std::string> components;
    };
    struct OpenFolder {
        UniqueFd fd;
        std::filesystem::path url;
    };

    Location rootAndComponents() const;
    // noteUnread, unless the store folder holds a record for the recording already.
    void keepUnread(int storeFd, const CallRecorderRecords::CompletedRecording& recording) const noexcept;
    // A level of the path that cannot be opened fails as storageUnavailable, or as `missing` when it does not
    // exist.
    OpenFolder openDirectoryFD(bool create, CallRecorderRecords::Failure::Kind missing =
                                                CallRecorderRecords::Failure::Kind::storageUnavailable) const;

    RecordingStore(std::optional<std::filesystem::path> customDirectory, std::string applicationID,
                   const Clock& clock);

    std::optional<std::filesystem::path> customDirectory_;
    std::string applicationID_; // names the application's folder at the standard location
    const Clock* clock_;
    bool refuseHardLinks_ = false;
};

} // namespace pellomar
