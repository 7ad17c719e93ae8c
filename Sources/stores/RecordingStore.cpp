#include "stores/RecordingStore.h"

#include "base/FileError.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/UserFolders.h"
#include "platform/AudioFileRecovery.h"
#include "platform/AudioProbe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <sys/xattr.h>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using Failure = CallRecorderRecords::Failure;

[[noreturn]] void fail(Failure::Kind kind)
{
    throw Failure(kind);
}

std::string stagingName(const Uuid& id)
{
    return RecordingStore::stagingPrefix + id.lowercased();
}

// The staged record is ours, but it is a public value: its folder name must be the one its id gives, so a
// changed name can never reach outside the store.
const std::string& checkedStagingName(const RecordingStore::StagedRecording& staged)
{
    if (staged.tempDirName != stagingName(staged.id))
        fail(Failure::Kind::storageUnavailable);
    return staged.tempDirName;
}

// The staged file's mode, kept beside it on the file system.
constexpr const char* modeAttribute = "user.app.pellomar.mac.mode";
// What a recording left by a process that ended is reported as: the same reason as a recording the quit ended.
constexpr const char* interruptedByExit = "App closed.";

bool olderThan(const FileStatus& status, SystemTime cutoff)
{
    return status.modified < cutoff;
}

// A record of the page's is a few hundred bytes; anything larger is not one of ours.
constexpr std::size_t maxRecordBytes = 4'096;

std::string unreadName(const Uuid& id)
{
    return id.lowercased() + RecordingStore::unreadSuffix;
}

// The mode the recorder noted on the staged file; a file without it counts as a microphone recording.
ToolsBridgePolicy::RecordingMode modeOf(int fileFd)
{
    char value[32];
    const ssize_t length = ::fgetxattr(fileFd, modeAttribute, value, sizeof value);
    if (length <= 0)
        return ToolsBridgePolicy::RecordingMode::microphone;
    return ToolsBridgePolicy::recordingModeFromWireName(std::string_view(value, static_cast<std::size_t>(length)))
        .value_or(ToolsBridgePolicy::RecordingMode::microphone);
}

// What a recording left by a process that ended is reported as.
CallRecorderRecords::CompletedRecording endedWithTheProcess(const Uuid& id, ToolsBridgePolicy::RecordingMode mode,
                                                           double seconds, SystemTime lastChange)
{
    CallRecorderRecords::CompletedRecording recording;
    recording.id = id;
    recording.mode = mode;
    recording.durationSeconds = seconds;
    recording.createdAt = lastChange;
    recording.interrupted = true;
    recording.interruptionReason = interruptedByExit;
    return recording;
}

// The record as the store keeps it: the page's record less what its name and its file give (id, size, type),
// its date as our JSON files write dates.
std::string encodeRecord(const CallRecorderRecords::CompletedRecording& recording)
{
    Json record;
    record["mode"] = std::string(ToolsBridgePolicy::wireName(recording.mode));
    record["durationSeconds"] = recording.durationSeconds;
    record["createdAt"] = secondsSince2001(recording.createdAt);
    record["interrupted"] = recording.interrupted;
    if (recording.interruptionReason)
        record["interruptionReason"] = *recording.interruptionReason;
    return json::encode(record);
}

std::optional<CallRecorderRecords::CompletedRecording> decodeRecord(std::string_view bytes, const Uuid& id)
{
    const json::ParseResult parsed = json::parse(bytes, maxRecordBytes);
    if (!parsed || !parsed.value->is_object())
        return std::nullopt;
    const Json& record = *parsed.value;
    const std::optional<std::string> mode = json::asString(json::member(record, "mode"));
    const std::optional<double> seconds = json::asFiniteDouble(json::member(record, "durationSeconds"));
    const std::optional<double> created = json::asFiniteDouble(json::member(record, "createdAt"));
    const std::optional<bool> interrupted = json::asBool(json::member(record, "interrupted"));
    const json::JsonMember reason = json::member(record, "interruptionReason");
    if (!mode || !seconds || *seconds < 0 || !created || !interrupted || (!reason.isAbsent() && !json::isString(reason)))
        return std::nullopt;
    const std::optional<ToolsBridgePolicy::RecordingMode> recordingMode =
        ToolsBridgePolicy::recordingModeFromWireName(*mode);
    const std::optional<SystemTime> createdAt = timeFromSecondsSince2001(*created);
    if (!recordingMode || !createdAt)
        return std::nullopt;
    CallRecorderRecords::CompletedRecording recording;
    recording.id = id;
    recording.mode = *recordingMode;
    recording.durationSeconds = *seconds;
    recording.createdAt = *createdAt;
    recording.interrupted = *interrupted;
    if (reason.hasValue())
        recording.interruptionReason = json::asString(reason);
    return recording;
}

// Whether the published file holds what the staged file holds: its second name, or the same bytes.
bool holdsTheSameAudio(int storeFd, const std::string& published, int stagedFd, const FileStatus& staged)
{
    const UniqueFd file = openFileAt(storeFd, published, O_RDONLY | O_NONBLOCK);
    const FileStatus status = checkRegularFile(file.get());
    if (status.device == staged.device && status.inode == staged.inode)
        return true;
    if (status.size != staged.size)
        return false;
    constexpr std::size_t block = 1 << 20;
    for (std::uint64_t at = 0; at < status.size; at += block) {
        if (readAt(file.get(), at, block) != readAt(stagedFd, at, block))
            return false;
    }
    return true;
}

// The staged name of a published recording goes, with its folder, and the folder is flushed: no staging folder
// comes back after a power cut to publish the recording again. Best effort.
void dropStagedName(int storeFd, const std::string& stagingName)
{
    try {
        const UniqueFd staging = openDirectoryAt(storeFd, stagingName);
        unlinkAt(staging.get(), RecordingStore::stagedFileName);
    } catch (const FileError&) {
    }
    try {
        removeDirectoryAt(storeFd, stagingName);
    } catch (const FileError&) {
    }
    tryFullSync(storeFd);
}

} // namespace

RecordingStore::RecordingStore(std::optional<fs::path> customDirectory, std::string applicationID, const Clock& clock)
    : customDirectory_(std::move(customDirectory)), applicationID_(std::move(applicationID)), clock_(&clock)
{
}

RecordingStore::RecordingStore(fs::path directory, const Clock& clock)
    : RecordingStore(std::optional<fs::path>(std::move(directory)), {}, clock)
{
}

RecordingStore RecordingStore::standard(std::string applicationID, const Clock& clock)
{
    if (applicationID.empty())
        throw std::invalid_argument("the recordings' standard folder needs the application's id");
    return RecordingStore(std::nullopt, std::move(applicationID), clock);
}

RecordingStore::Location RecordingStore::rootAndComponents() const
{
    if (!customDirectory_)
        return {userDataDirectory(true), {applicationID_, folderName}};
    fs::path directory = customDirectory_->lexically_normal();
    if (!directory.has_filename())
        directory = directory.parent_path();
    const fs::path parent = directory.parent_path();
    return {parent.empty() ? fs::path(".") : parent, {directory.filename().string()}};
}

RecordingStore::OpenFolder RecordingStore::openDirectoryFD(bool create, Failure::Kind missing) const
{
    const Location location = rootAndComponents(); // its errors pass through unchanged
    try {
        const UniqueFd base = openDirectoryPath(location.base.string(), FinalLink::follow);
        WalkOptions options;
        options.create = create;
        options.requireOwner = true;
        options.mode = create ? FolderMode::makePrivate : FolderMode::unchecked;
        UniqueFd fd = walkDirectories(base.get(), location.components, options);
        fs::path url = location.base;
        for (const std::string& component : location.components)
            url /= component;
        return {std::move(fd), std::move(url)};
    } catch (const FileError& error) {
        fail(error.notFound() ? missing : Failure::Kind::storageUnavailable);
    }
}

RecordingStore::StagedRecording RecordingStore::createStagedRecording(const Uuid& id) const
{
    const OpenFolder store = openDirectoryFD(true);
    const std::string name = stagingName(id);
    try {
        makeDirectoryAt(store.fd.get(), name, privateFolderMode);
    } catch (const FileError&) {
        fail(Failure::Kind::storageUnavailable); // an existing staging folder included
    }
    try {
        const UniqueFd staging = openDirectoryAt(store.fd.get(), name); // a folder, or it fails
        if (!statFd(staging.get()).ownedByEffectiveUser())
            fail(Failure::Kind::storageUnavailable);
        setMode(staging.get(), privateFolderMode);
        tryFullSync(store.fd.get()); // the file the writer makes in it is then found after a power cut
    } catch (...) {
        try {
            removeDirectoryAt(store.fd.get(), name);
        } catch (const FileError&) {
        }
        fail(Failure::Kind::storageUnavailable);
    }
    return {id, name, store.url / name / stagedFileName};
}

std::int64_t RecordingStore::publishStagedRecording(const StagedRecording& staged, std::int64_t maxBytes) const
{
    const OpenFolder store = openDirectoryFD(false);
    const std::string& name = checkedStagingName(staged);
    UniqueFd staging;
    UniqueFd file;
    FileStatus status;
    try {
        staging = openDirectoryAt(store.fd.get(), name);
        file = openFileAt(staging.get(), stagedFileName, O_RDONLY | O_NONBLOCK);
        status = checkRegularFile(file.get());
    } catch (const FileError&) {
        fail(Failure::Kind::storageUnavailable);
    }
    const auto size = static_cast<std::int64_t>(status.size);
    if (size < 1)
        fail(Failure::Kind::writeFailed);
    if (size > maxBytes)
        fail(Failure::Kind::recordingTooLarge);

    const std::string published = ToolsBridgePolicy::recordingFileName(staged.id);
    try {
        setMode(file.get(), privateFileMode);
        tryFullSync(file.get()); // its mode, with the audio its writer flushed
        try {
            if (refuseHardLinks_)
                throw FileError(EPERM, "link", published);
            linkAt(staging.get(), stagedFileName, store.fd.get(), published);
        } catch (const FileError& error) {
            // A file system without hard links: an exclusive rename publishes the file just as safely and
            // never replaces an existing recording.
            if (error.destinationExists() || !error.linksUnsupported())
                throw;
            renameExclusiveAt(staging.get(), stagedFileName, store.fd.get(), published);
        }
    } catch (const FileError&) {
        fail(Failure::Kind::storageUnavailable);
    }
    tryFullSync(store.fd.get()); // published: the name survives a power cut
    file.reset();
    staging.reset();
    dropStagedName(store.fd.get(), name);
    return size;
}

void RecordingStore::cleanupStaging(const StagedRecording& staged) const noexcept
{
    try {
        const OpenFolder store = openDirectoryFD(false);
        const std::string& name = checkedStagingName(staged);
        try {
            const UniqueFd staging = openDirectoryAt(store.fd.get(), name);
            try {
                unlinkAt(staging.get(), stagedFileName);
            } catch (const FileError&) {
            }
        } catch (const FileError&) {
        }
        removeDirectoryAt(store.fd.get(), name);
    } catch (...) {
        // Best effort: what stays is pruned after a day.
    }
}

void RecordingStore::pruneOrphans(const std::optional<Uuid>& preserving) const noexcept
{
    try {
        const OpenFolder store = openDirectoryFD(false);
        const int storeFd = store.fd.get();
        const SystemTime cutoff = clock_->now()
            - std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(orphanAgeSeconds));
        const std::string preserved = preserving ? stagingName(*preserving) : std::string();
        for (const DirectoryEntry& entry : listDirectory(storeFd)) {
            if (!entry.name.starts_with(stagingPrefix) || entry.name == preserved)
                continue;
            try {
                const FileStatus status = statAt(storeFd, entry.name);
                if (!status.ownedByEffectiveUser() || !olderThan(status, cutoff))
                    continue;
                if (status.isRegularFile()) {
                    unlinkAt(storeFd, entry.name);
                    continue;
                }
                if (!status.isDirectory())
                    continue; // a link or anything else stays
                {
                    const UniqueFd folder = openDirectoryAt(storeFd, entry.name);
                    const FileStatus again = statFd(folder.get());
                    if (!again.ownedByEffectiveUser() || !olderThan(again, cutoff))
                        continue;
                    if (const std::optional<FileStatus> recording = statAtIfExists(folder.get(), stagedFileName)) {
                        if (!recording->isRegularFile() || !recording->ownedByEffectiveUser()
                            || !olderThan(*recording, cutoff))
                            continue;
                        unlinkAt(folder.get(), stagedFileName);
                    }
                }
                removeDirectoryAt(storeFd, entry.name); // fails, and the folder stays, when it holds more
            } catch (const FileError&) {
                // This entry stays; the next ones are still looked at.
            }
        }
    } catch (...) {
        // Pruning never fails its caller.
    }
}

void RecordingStore::noteMode(const StagedRecording& staged, ToolsBridgePolicy::RecordingMode mode) const noexcept
{
    try {
        const UniqueFd file = openFileAt(AT_FDCWD, staged.fileURL.string(), O_RDONLY | O_NONBLOCK);
        const std::string_view value = ToolsBridgePolicy::wireName(mode);
        ::fsetxattr(file.get(), modeAttribute, value.data(), value.size(), 0);
    } catch (const FileError&) {
        // Without it a recovered recording counts as a microphone recording.
    }
}

std::vector<CallRecorderRecords::CompletedRecording> RecordingStore::recoverInterrupted(
    const std::optional<Uuid>& preserving) const noexcept
{
    std::vector<CallRecorderRecords::CompletedRecording> recovered;
    try {
        const OpenFolder store = openDirectoryFD(false);
        for (const DirectoryEntry& entry : listDirectory(store.fd.get())) {
            if (!entry.name.starts_with(stagingPrefix))
                continue;
            const std::optional<Uuid> id = Uuid::parseLowercase(std::string_view(entry.name).substr(5));
            if (!id || id == preserving)
                continue;
            try {
                const StagedRecording staged{*id, entry.name, store.url / entry.name / stagedFileName};
                const std::string published = ToolsBridgePolicy::recordingFileName(*id);
                FileStatus status;
                ToolsBridgePolicy::RecordingMode mode = ToolsBridgePolicy::RecordingMode::microphone;
                bool linked = false;
                {
                    const UniqueFd folder = openDirectoryAt(store.fd.get(), entry.name);
                    if (!statFd(folder.get()).ownedByEffectiveUser())
                        continue;
                    const UniqueFd file = openFileAt(folder.get(), stagedFileName, O_RDONLY | O_NONBLOCK);
                    status = checkRegularFile(file.get());
                    mode = modeOf(file.get());
                    if (statAtIfExists(store.fd.get(), published)) {
                        // Its publishing ended between the link and the removal of the staged name (the process
                        // ended, or the power went, in between). Another file under its name stays, and so does
                        // this one.
                        if (!holdsTheSameAudio(store.fd.get(), published, file.get(), status))
                            continue;
                        linked = true;
                    }
                }
                if (linked) {
                    const double seconds = AudioProbe::system()->playableDuration(store.url / published);
                    if (!(seconds > 0))
                        continue;
                    CallRecorderRecords::CompletedRecording recording =
                        endedWithTheProcess(*id, mode, seconds, status.modified);
                    keepUnread(store.fd.get(), recording);
                    dropStagedName(store.fd.get(), entry.name);
                    recording.byteSize = static_cast<std::int64_t>(status.size);
                    recovered.push_back(std::move(recording));
                    continue;
                }
                const AudioFileRecovery::Result cut = AudioFileRecovery::recover(staged.fileURL);
                if (cut.outcome != AudioFileRecovery::Outcome::finished &&
                    cut.outcome != AudioFileRecovery::Outcome::trimmed)
                    continue; // held by a writer, or no audio: left as it is
                const double seconds = AudioProbe::system()->playableDuration(staged.fileURL);
                if (!(seconds > 0))
                    continue;
                CallRecorderRecords::CompletedRecording recording =
                    endedWithTheProcess(*id, mode, seconds, status.modified);
                keepUnread(store.fd.get(), recording);
                // A failure leaves the staged file and its record as they are, for the next launch.
                recording.byteSize = publishStagedRecording(staged, ToolsBridgePolicy::maxRecordingFileBytes);
                recovered.push_back(std::move(recording));
            } catch (...) {
                // This one stays staged; the next ones are still looked at.
            }
        }
    } catch (...) {
        // Recovery never fails its caller.
    }
    return recovered;
}

void RecordingStore::noteUnread(const CallRecorderRecords::CompletedRecording& recording) const noexcept
{
    try {
        const OpenFolder store = openDirectoryFD(false);
        replaceFileAtomically(store.fd.get(), unreadName(recording.id), encodeRecord(recording),
                              {.mode = privateFileMode});
    } catch (...) {
        // Without it the recording is the latest one until the application ends, and is not offered again.
    }
}

void RecordingStore::keepUnread(int storeFd, const CallRecorderRecords::CompletedRecording& recording) const noexcept
{
    try {
        if (statAtIfExists(storeFd, unreadName(recording.id)))
            return; // the record its own run wrote says more than one made from the file
    } catch (const FileError&) {
        return;
    }
    noteUnread(recording);
}

void RecordingStore::clearUnread(const Uuid& id) const noexcept
{
    try {
        const OpenFolder store = openDirectoryFD(false);
        unlinkAt(store.fd.get(), unreadName(id));
        tryFullSync(store.fd.get()); // gone for good once the page is told: a power cut brings back no offer
    } catch (...) {
        // None was kept, or it stays and the recording is offered once more.
    }
}

std::optional<CallRecorderRecords::CompletedRecording> RecordingStore::newestUnread() const noexcept
{
    std::optional<CallRecorderRecords::CompletedRecording> newest;
    try {
        const OpenFolder store = openDirectoryFD(false);
        const int storeFd = store.fd.get();
        const SystemTime cutoff = clock_->now()
            - std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(orphanAgeSeconds));
        const std::string suffix = unreadSuffix;
        for (const DirectoryEntry& entry : listDirectory(storeFd)) {
            try {
                if (entry.name.starts_with(".") && entry.name.find(suffix + ".tmp-") != std::string::npos) {
                    // A record its writer never put in place.
                    const FileStatus status = statAt(storeFd, entry.name);
                    if (status.isRegularFile() && status.ownedByEffectiveUser() && olderThan(status, cutoff))
                        unlinkAt(storeFd, entry.name);
                    continue;
                }
                if (!entry.name.ends_with(suffix))
                    continue;
                const std::optional<Uuid> id =
                    Uuid::parseLowercase(std::string_view(entry.name).substr(0, entry.name.size() - suffix.size()));
                if (!id)
                    continue;
                UniqueFd file;
                try {
                    file = openFileAt(storeFd, ToolsBridgePolicy::recordingFileName(*id), O_RDONLY | O_NONBLOCK);
                } catch (const FileError& error) {
                    // Discarded, or never published: unless its staging folder may still publish it.
                    if (error.notFound() && !statAtIfExists(storeFd, stagingName(*id)))
                        unlinkAt(storeFd, entry.name);
                    continue;
                }
                const FileStatus published = checkRegularFile(file.get());
                std::optional<CallRecorderRecords::CompletedRecording> recording;
                try {
                    const PrivateFile record = openPrivateFile(storeFd, entry.name);
                    recording = decodeRecord(readSmallFile(record.fd.get(), maxRecordBytes), *id);
                } catch (const FileError&) {
                }
                if (!recording) {
                    const double seconds = AudioProbe::system()->playableDuration(file.get());
                    if (!(seconds > 0))
                        continue;
                    recording = endedWithTheProcess(*id, modeOf(file.get()), seconds, published.modified);
                }
                recording->byteSize = static_cast<std::int64_t>(published.size);
                if (!newest || newest->createdAt < recording->createdAt)
                    newest = std::move(recording);
            } catch (...) {
                // This one is left as it is; the next ones are still looked at.
            }
        }
    } catch (...) {
        // Nothing to offer.
    }
    return newest;
}

CallRecorderRecords::Chunk RecordingStore::readChunk(const ToolsBridgePolicy::RecordingChunkRequest& request) const
{
    const OpenFolder store = openDirectoryFD(false);
    UniqueFd file;
    FileStatus status;
    try {
        file = openFileAt(store.fd.get(), ToolsBridgePolicy::recordingFileName(request.recordingID),
                          O_RDONLY | O_NONBLOCK);
        status = checkRegularFile(file.get());
    } catch (const FileError&) {
        fail(Failure::Kind::recordingNotFound);
    }
    const auto size = static_cast<std::int64_t>(status.size);
    if (size > ToolsBridgePolicy::maxRecordingFileBytes)
        fail(Failure::Kind::recordingTooLarge);

    CallRecorderRecords::Chunk chunk;
    chunk.offset = request.offset;
    chunk.totalBytes = size;
    if (request.offset >= size) {
        chunk.eof = true;
        return chunk;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size - request.offset, request.length));
    std::string bytes;
    try {
        bytes = readAt(file.get(), static_cast<std::uint64_t>(request.offset), wanted);
    } catch (const FileError&) {
        fail(Failure::Kind::storageUnavailable);
    }
    if (!bytes.empty()) {
        chunk.data.assign(bytes.begin(), bytes.end());
        chunk.eof = request.offset + static_cast<std::int64_t>(bytes.size()) >= size;
        return chunk;
    }
    // Nothing came although bytes were expected: the file shrank meanwhile.
    std::int64_t newSize = 0;
    try {
        newSize = static_cast<std::int64_t>(statFd(file.get()).size);
    } catch (const FileError&) {
        fail(Failure::Kind::storageUnavailable);
    }
    if (request.offset < newSize)
        fail(Failure::Kind::storageUnavailable);
    chunk.totalBytes = newSize;
    chunk.eof = true;
    return chunk;
}

void RecordingStore::discard(const Uuid& id) const
{
    // A store folder that was never made holds no recording: the recording is gone, not the folder.
    const OpenFolder store = openDirectoryFD(false, Failure::Kind::recordingNotFound);
    const std::string published = ToolsBridgePolicy::recordingFileName(id);
    try {
        const FileStatus status = statAt(store.fd.get(), published);
        if (!status.isRegularFile() || !status.ownedByEffectiveUser())
            fail(Failure::Kind::recordingNotFound);
    } catch (const FileError&) {
        fail(Failure::Kind::recordingNotFound);
    }
    try {
        unlinkAt(store.fd.get(), published);
    } catch (const FileError&) {
        fail(Failure::Kind::storageUnavailable);
    }
    tryFullSync(store.fd.get()); // gone for good once the page is told: a power cut brings back nothing
}

} // namespace pellomar
