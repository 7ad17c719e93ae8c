#include "stores/MinutesRecordingStore.h"

#include "base/FileError.h"
#include "base/PrivateFiles.h"
#include "base/UserFolders.h"
#include "platform/AudioFileRecovery.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using Failure = CallRecorderRecords::Failure;

[[noreturn]] void throwUnavailable()
{
    throw Failure(Failure::Kind::storageUnavailable);
}

[[noreturn]] void throwNotFound()
{
    throw Failure(Failure::Kind::recordingNotFound);
}

// Walks down private folder levels (walkDirectories: ours, exactly 0700, never through a link), making missing
// ones with `create`. Without `create` a missing level gives none; every other failure is storageUnavailable.
std::optional<UniqueFd> openPrivateLevels(int baseFd, const std::vector<std::string>& levels, bool create,
                                          FolderMode mode = FolderMode::mustBePrivate)
{
    try {
        return walkDirectories(baseFd, levels, {.create = create, .requireOwner = true, .mode = mode});
    } catch (const FileError& error) {
        if (error.notFound() && !create)
            return std::nullopt;
        throwUnavailable();
    }
}

// Reads a JSON file of the store whole: a private file (openPrivateFile) of 1 to maxJsonBytes. A missing file
// is storageUnavailable; a failure while reading passes through.
std::string readPrivateJson(int dirFd, const std::string& name)
{
    PrivateFile file;
    try {
        file = openPrivateFile(dirFd, name);
    } catch (const FileError&) {
        throwUnavailable();
    }
    if (file.status.size < 1 || file.status.size > MinutesRecordingStore::maxJsonBytes)
        throwUnavailable();
    return readSmallFile(file.fd.get(), MinutesRecordingStore::maxJsonBytes);
}

std::string segmentName(std::int64_t number)
{
    char name[32];
    std::snprintf(name, sizeof name, "segment-%08lld.m4a", static_cast<long long>(number));
    return name;
}

// "segment-" + exactly eight digits + ".m4a"; 0 is not a part number.
std::optional<std::int64_t> segmentNumber(const std::string& name)
{
    static constexpr std::string_view prefix = "segment-";
    static constexpr std::string_view suffix = ".m4a";
    if (name.size() != prefix.size() + 8 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    std::int64_t number = 0;
    for (std::size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        number = number * 10 + (name[i] - '0');
    }
    if (number == 0)
        return std::nullopt;
    return number;
}

struct SegmentFile {
    std::int64_t number;
    std::string name;
};

// The take folder's segment files in ascending number, whatever order the listing gives.
std::vector<SegmentFile> segmentFiles(int folderFd)
{
    std::vector<SegmentFile> segments;
    for (DirectoryEntry& entry : listDirectory(folderFd)) {
        if (const std::optional<std::int64_t> number = segmentNumber(entry.name))
            segments.push_back({*number, std::move(entry.name)});
    }
    std::sort(segments.begin(), segments.end(),
              [](const SegmentFile& a, const SegmentFile& b) { return a.number < b.number; });
    return segments;
}

// The newest part of a take folder, cut back to its last whole fragment; one with none goes when earlier parts
// hold the take's audio (a take's only part stays, as it was recorded).
void settleLastPart(int folderFd, const fs::path& folderURL)
{
    const std::vector<SegmentFile> segments = segmentFiles(folderFd);
    if (segments.empty())
        return;
    const SegmentFile& last = segments.back();
    if (!isPrivateFile(statAt(folderFd, last.name)))
        return;
    const AudioFileRecovery::Result result = AudioFileRecovery::recover(folderURL / last.name);
    if (result.outcome == AudioFileRecovery::Outcome::noAudio && segments.size() > 1) {
        unlinkAt(folderFd, last.name);
        tryFullSync(folderFd);
    }
}

// The root's entries that name a take: lower-case canonical UUIDs, in listing order.
std::vector<Uuid> takeIDs(int rootFd)
{
    std::vector<Uuid> ids;
    for (const DirectoryEntry& entry : listDirectory(rootFd)) {
        if (const std::optional<Uuid> id = ToolsBridgePolicy::minutesLocalID(std::string_view(entry.name)))
            ids.push_back(*id);
    }
    return ids;
}

// The progress record in a take's folder; none when it has none.
std::optional<MinutesUploadProgress> progressAt(int folderFd)
{
    try {
        if (!statAtIfExists(folderFd, MinutesRecordingStore::progressName))
            return std::nullopt;
    } catch (const FileError&) {
        throwUnavailable();
    }
    MinutesUploadProgress record =
        MinutesUploadProgress::decode(readPrivateJson(folderFd, MinutesRecordingStore::progressName));
    if (!record.valid())
        throwUnavailable();
    return record;
}

MinutesTake readManifestAt(int folderFd, const Uuid& id)
{
    MinutesTake take = MinutesTake::decode(readPrivateJson(folderFd, MinutesRecordingStore::manifestName));
    if (take.id != id)
        throwUnavailable(); // a manifest must name its own folder
    return take;
}

fs::path withoutTrailingSeparator(const fs::path& path)
{
    fs::path normal = path.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

} // namespace

MinutesRecordingStore::MinutesRecordingStore(Options options)
    : customRoot_(std::move(options.root))
    , applicationSupportDirectory_(std::move(options.applicationSupportDirectory))
    , applicationID_(std::move(options.applicationID))
    , moveConfirmed_(std::move(options.moveConfirmed))
    , commitProgress_(std::move(options.commitProgress))
    , audioProbe_(options.audioProbe ? std::move(options.audioProbe) : AudioProbe::system())
    , clock_(options.clock ? options.clock : &SystemClock::shared())
{
    if (!customRoot_ && applicationID_.empty())
        throw std::invalid_argument("the take store needs a root or the application's id");
}

// ---- locating the root

std::optional<MinutesRecordingStore::Root> MinutesRecordingStore::root(bool create) const
{
    fs::path base;
    std::vector<std::string> levels;
    if (customRoot_) {
        const fs::path rootPath = withoutTrailingSeparator(*customRoot_);
        base = rootPath.parent_path().empty() ? fs::path(".") : rootPath.parent_path();
        levels = {rootPath.filename().string()};
    } else {
        base = applicationSupportDirectory_ ? *applicationSupportDirectory_
                                            : userDataDirectory(create);
        levels = {applicationID_, folderName};
    }

    UniqueFd baseFd;
    try {
        baseFd = openDirectoryPath(base.string(), FinalLink::follow); // the base itself is not checked
    } catch (const FileError& error) {
        if (error.notFound() && !create)
            return std::nullopt;
        throwUnavailable();
    }
    std::optional<UniqueFd> folder;
    if (customRoot_) {
        folder = openPrivateLevels(baseFd.get(), levels, create);
    } else {
        // The application's folder is shared with the other stores: its mode is repaired, not only checked.
        const std::optional<UniqueFd> application =
            openPrivateLevels(baseFd.get(), {levels[0]}, create, FolderMode::makePrivate);
        if (application)
            folder = openPrivateLevels(application->get(), {levels[1]}, create);
    }
    if (!folder)
        return std::nullopt;
    fs::path url = base;
    for (const std::string& level : levels)
        url /= level;
    return Root{std::move(*folder), std::move(url)};
}

std::optional<UniqueFd> MinutesRecordingStore::takeFolder(const Root& root, const std::string& localId) const
{
    return openPrivateLevels(root.fd.get(), {localId}, false);
}

std::optional<MinutesTake> MinutesRecordingStore::readManifest(const Uuid& id, const Root& root) const
{
    const std::optional<UniqueFd> folder = takeFolder(root, id.lowercased());
    if (!folder)
        return std::nullopt;
    return readManifestAt(folder->get(), id);
}

// ---- creating

fs::path MinutesRecordingStore::create(const MinutesTake& take) const
{
    const std::optional<Root> root = this->root(true);
    if (!root)
        throwUnavailable();
    const std::string localId = take.localId();
    const std::string staging = creatingPrefix + localId;
    try {
        makeDirectoryAt(root->fd.get(), staging, privateFolderMode);
    } catch (const FileError&) {
        throwUnavailable(); // an existing staging folder included; nothing of ours is left behind
    }
    try {
        {
            const UniqueFd folder = openDirectoryAt(root->fd.get(), staging);
            try {
                setMode(folder.get(), privateFolderMode); // exact, whatever the umask took away
            } catch (const FileError&) {
                throwUnavailable();
            }
            try {
                replaceFileAtomically(folder.get(), manifestName, take.encoded(), {.mode = privateFileMode});
            } catch (const FileError& error) {
                if (error.operation() == "fchmod")
                    throwUnavailable();
                throw;
            }
            const std::string first = segmentName(1);
            try {
                createFileExclusive(folder.get(), first, privateFileMode).reset();
            } catch (const FileError&) {
                throwUnavailable();
            }
            tryFullSync(folder.get());
        }
        renameExclusiveAt(root->fd.get(), staging, root->fd.get(), localId); // fails when the take exists
    } catch (...) {
        try {
            removeTreeAt(root->fd.get(), staging);
        } catch (...) {
        }
        throw;
    }
    tryFullSync(root->fd.get()); // the take is in place, with its first part, after a power cut too
    return root->url / localId / segmentName(1);
}

fs::path MinutesRecordingStore::reserveSegment(std::int64_t number, const fs::path& folder)
{
    if (number < 1 || number > maxSegmentNumber)
        throwUnavailable();
    const std::string name = segmentName(number);
    try {
        const UniqueFd directory = openDirectoryPath(folder.string(), FinalLink::refuse);
        createFileExclusive(directory.get(), name, privateFileMode, O_WRONLY).reset();
        tryFullSync(directory.get()); // the fragments its writer flushes are then found after a power cut
    } catch (const FileError&) {
        throwUnavailable();
    }
    return folder / name;
}

// ---- reading

MinutesSavedTake MinutesRecordingStore::recoverIn(const Root& root, const Uuid& id, bool measuringAudio) const
{
    const std::string localId = id.lowercased();
    const std::optional<UniqueFd> folder = takeFolder(root, localId);
    if (!folder)
        throwNotFound();
    MinutesSavedTake saved{readManifestAt(folder->get(), id), {}};
    const fs::path folderURL = root.url / localId;
    for (const SegmentFile& file : segmentFiles(folder->get())) {
        FileStatus status;
        try {
            status = statAt(folder->get(), file.name);
        } catch (const FileError&) {
            throwUnavailable();
        }
        if (!isPrivateFile(status))
            throwUnavailable();
        MinutesSavedTake::Segment segment{folderURL / file.name, file.number, static_cast<std::int64_t>(status.size), 0};
        if (measuringAudio && segment.bytes > 0) {
            try {
                const UniqueFd audio = openFileAt(folder->get(), file.name, O_RDONLY | O_NONBLOCK);
                segment.duration = audioProbe_->playableDuration(audio.get());
            } catch (const FileError&) {
                segment.duration = 0; // unreadable as audio
            }
        }
        saved.segments.push_back(std::move(segment));
    }
    return saved;
}

MinutesSavedTake MinutesRecordingStore::recover(const Uuid& id, bool measuringAudio) const
{
    const std::optional<Root> root = this->root(false);
    if (!root)
        throwNotFound();
    return recoverIn(*root, id, measuringAudio);
}

std::optional<MinutesTake> MinutesRecordingStore::manifest(const Uuid& id) const
{
    const std::optional<Root> root = this->root(false);
    if (!root)
        return std::nullopt;
    try {
        return readManifest(id, *root);
    } catch (...) {
        logSkipped(1);
        throw;
    }
}

std::vector<MinutesTake> MinutesRecordingStore::manifests(const std::optional<Uuid>& excluding) const
{
    const std::optional<Root> root = this->root(false);
    if (!root)
        return {};
    std::vector<Uuid> ids = takeIDs(root->fd.get());
    if (excluding)
        std::erase(ids, *excluding);
    std::vector<MinutesTake> takes;
    for (const Uuid& id : ids) {
        try {
            if (std::optional<MinutesTake> take = readManifest(id, *root))
                takes.push_back(std::move(*take));
        } catch (...) {
            // Skipped, and counted below.
        }
    }
    logSkipped(ids.size() - takes.size());
    return takes;
}

std::vector<MinutesSavedTake> MinutesRecordingStore::list(const std::vector<MinutesTake>& manifests) const noexcept
{
    std::vector<MinutesSavedTake> saved;
    try {
        const std::optional<Root> root = this->root(false);
        if (root) {
            for (const MinutesTake& take : manifests) {
                try {
                    MinutesSavedTake read = recoverIn(*root, take.id, true);
                    if (read.take == take) // changed since it was listed: not the take the caller means
                        saved.push_back(std::move(read));
                } catch (...) {
                }
            }
        }
    } catch (...) {
    }
    logSkipped(manifests.size() - saved.size());
    std::stable_sort(saved.begin(), saved.end(), [](const MinutesSavedTake& a, const MinutesSavedTake& b) {
        return a.take.startedAt > b.take.startedAt;
    });
    return saved;
}

std::vector<MinutesSavedTake> MinutesRecordingStore::listExcluding(const std::optional<Uuid>& excluding) const
{
    return list(manifests(excluding));
}

// ---- progress records

std::optional<MinutesUploadProgress> MinutesRecordingStore::progress(const Uuid& id) const
{
    const std::optional<Root> root = this->root(false);
    if (!root)
        return std::nullopt;
    const std::optional<UniqueFd> folder = takeFolder(*root, id.lowercased());
    if (!folder)
        return std::nullopt;
    return progressAt(folder->get());
}

std::vector<MinutesRecordingStore::StoredTake>
MinutesRecordingStore::manifestsWithProgress(const std::optional<Uuid>& excluding) const
{
    const std::optional<Root> root = this->root(false);
    if (!root)
        return {};
    std::vector<Uuid> ids = takeIDs(root->fd.get());
    if (excluding)
        std::erase(ids, *excluding);
    std::vector<StoredTake> takes;
    for (const Uuid& id : ids) {
        std::optional<UniqueFd> folder;
        try {
            folder = takeFolder(*root, id.lowercased());
            if (!folder)
                continue;
            takes.push_back({readManifestAt(folder->get(), id), std::nullopt, false});
        } catch (...) {
            continue; // skipped, and counted below
        }
        try {
            takes.back().progress = progressAt(folder->get());
        } catch (...) {
            takes.back().progressUnreadable = true;
        }
    }
    logSkipped(ids.size() - takes.size());
    return takes;
}

void MinutesRecordingStore::writeProgress(const MinutesUploadProgress& progress, const Uuid& id) const
{
    if (!progress.valid())
        throwUnavailable(); // before touching the disk
    const std::optional<Root> root = this->root(false);
    if (!root)
        throwUnavailable();
    const std::string localId = id.lowercased();
    const std::optional<UniqueFd> folder = takeFolder(*root, localId);
    if (!folder)
        throwUnavailable();
    const std::string bytes = progress.encoded();
    if (bytes.size() > maxJsonBytes)
        throwUnavailable();

    AtomicWriteOptions options;
    options.mode = privateFileMode;
    options.temporaryName = progressTemporaryPrefix + Uuid::random().uppercased();
    if (commitProgress_) {
        options.commit = [this, folderURL = root->url / localId](int, const std::string& temporary,
                                                                 const std::string& name) {
            commitProgress_(folderURL / temporary, folderURL / name);
        };
    }
    // Temporary file, full flush, close, rename over the old record, flush of the folder: readers see the old
    // record or the new one whole, and the new one is durable before the parts it confirms are deleted.
    try {
        replaceFileAtomically(folder->get(), progressName, bytes, options);
    } catch (const FileError& error) {
        if (error.operation() == "write" || error.operation() == "close")
            throw;
        throwUnavailable(); // creating, flushing, renaming or flushing the folder
    }
}

// ---- removing

void MinutesRecordingStore::removeConfirmedParts(const Uuid& id, std::int64_t through) const
{
    const std::optional<Root> root = this->root(false);
    if (!root)
        throwUnavailable();
    const std::optional<UniqueFd> folder = takeFolder(*root, id.lowercased());
    if (!folder)
        throwUnavailable();
    std::vector<SegmentFile> selected = segmentFiles(folder->get());
    std::erase_if(selected, [&](const SegmentFile& file) { return file.number > through; });
    if (selected.empty())
        return;
    try {
        fullSync(folder->get()); // the record that confirmed these parts is durable before audio goes
    } catch (const FileError&) {
        throwUnavailable();
    }
    try {
        for (const SegmentFile& file : selected)
            unlinkAt(folder->get(), file.name); // the first failure is thrown; later parts stay
    } catch (...) {
        tryFullSync(folder->get());
        throw;
    }
    tryFullSync(folder->get());
}

void MinutesRecordingStore::confirm(const Uuid& id) const
{
    const std::optional<Root> root = this->root(false);
    if (!root)
        throwUnavailable();
    const std::string localId = id.lowercased();
    if (!takeFolder(*root, localId))
        throwUnavailable();
    moveAsideAndRemove(*root, localId);
}

void MinutesRecordingStore::discard(const Uuid& id) const
{
    const std::optional<Root> root = this->root(false);
    if (!root)
        return;
    const std::string localId = id.lowercased();
    if (!takeFolder(*root, localId))
        return;
    moveAsideAndRemove(*root, localId);
}

void MinutesRecordingStore::moveAsideAndRemove(const Root& root, const std::string& localId) const
{
    // Moved aside whole first: removing in place could be cut short with the manifest or the progress record gone
    // and audio left behind. The moved folder no longer lists, and prune finishes it at the next launch.
    const std::string asideName = confirmedPrefix + localId;
    if (moveConfirmed_)
        moveConfirmed_(root.url / localId, root.url / asideName);
    else
        renameExclusiveAt(root.fd.get(), localId, root.fd.get(), asideName);
    try {
        removeTreeAt(root.fd.get(), asideName);
    } catch (...) {
        // The take is gone from every listing already.
    }
    // Gone for good before the caller is told: after a power cut a sent take is not listed to be sent again, nor
    // a discarded one offered.
    tryFullSync(root.fd.get());
}

void MinutesRecordingStore::removeTerminalDirectories(const Root& root) const
{
    for (const DirectoryEntry& entry : listDirectory(root.fd.get())) {
        std::string_view rest;
        if (entry.name.starts_with(confirmedPrefix))
            rest = std::string_view(entry.name).substr(std::string_view(confirmedPrefix).size());
        else if (entry.name.starts_with(creatingPrefix))
            rest = std::string_view(entry.name).substr(std::string_view(creatingPrefix).size());
        else
            continue;
        if (!ToolsBridgePolicy::minutesLocalID(rest))
            continue;
        if (!openPrivateLevels(root.fd.get(), {entry.name}, false))
            continue; // vanished meanwhile
        removeTreeAt(root.fd.get(), entry.name);
    }
}

void MinutesRecordingStore::prune() const noexcept
{
    try {
        const std::optional<Root> root = this->root(false);
        if (!root)
            return;
        try {
            removeTerminalDirectories(*root);
        } catch (...) {
            // Ends this pass only.
        }
        const SystemTime cutoff = clock_->now()
            - std::chrono::duration_cast<SystemTime::duration>(
                std::chrono::duration<double>(progressTemporaryAgeSeconds));
        for (const Uuid& id : takeIDs(root->fd.get())) {
            try {
                const std::optional<UniqueFd> folder = takeFolder(*root, id.lowercased());
                if (!folder)
                    continue;
                readManifestAt(folder->get(), id); // a take without a readable manifest is left alone
                try {
                    settleLastPart(folder->get(), root->url / id.lowercased());
                } catch (const FileError&) {
                    // Its parts stay as they are.
                }
                for (const DirectoryEntry& entry : listDirectory(folder->get())) {
                    if (!entry.name.starts_with(progressTemporaryPrefix))
                        continue;
                    try {
                        const FileStatus status = statAt(folder->get(), entry.name);
                        if (status.isRegularFile() && status.ownedByEffectiveUser() && status.linkCount == 1
                            && status.modified < cutoff)
                            unlinkAt(folder->get(), entry.name);
                    } catch (const FileError&) {
                    }
                }
            } catch (...) {
                // This take is skipped.
            }
        }
    } catch (...) {
        // Pruning never fails its caller.
    }
}

void MinutesRecordingStore::settleOpenPart(const Uuid& id) const noexcept
{
    try {
        const std::optional<Root> root = this->root(false);
        if (!root)
            return;
        if (const std::optional<UniqueFd> folder = takeFolder(*root, id.lowercased()))
            settleLastPart(folder->get(), root->url / id.lowercased());
    } catch (...) {
        // The parts stay as they are.
    }
}

void MinutesRecordingStore::logSkipped(std::size_t count) const
{
    if (count >= 1)
        log_.error("Skipped unreadable Minutes takes: {}", Log::Private(count));
}

} // namespace pellomar
