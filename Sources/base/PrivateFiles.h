#pragma once

// The file calls every store uses: folders opened one level at a time relative to their parent without following
// links, private files created exclusively, exclusive renames and hard links, atomic replacement and careful
// reading. Every descriptor is close-on-exec, every call retries on EINTR, every failure is a FileError.
//
// A "name" is one entry of the folder that dirFd refers to. AT_FDCWD with a path works too, with the system's
// meaning: only the final component is protected from links.

#include "base/FileError.h"
#include "base/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pellomar {

inline constexpr mode_t privateFolderMode = 0700;
inline constexpr mode_t privateFileMode = 0600;

// Status of one entry, read without following a final link.
struct FileStatus {
    std::uint64_t size = 0;
    mode_t mode = 0;              // type and permission bits as the system reports them
    uid_t owner = 0;
    std::uint64_t linkCount = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::system_clock::time_point modified; // to the nanosecond

    bool isDirectory() const noexcept;
    bool isRegularFile() const noexcept;
    bool isSymbolicLink() const noexcept;
    bool ownedByEffectiveUser() const noexcept;
    mode_t permissions() const noexcept { return mode & 0777; }
    // Permissions plus set-user-id, set-group-id and sticky bits.
    mode_t lowModeBits() const noexcept { return mode & 07777; }
};

// A folder of ours that nobody else may enter: owned by the effective user, permissions exactly 0700.
bool isPrivateFolder(const FileStatus& status) noexcept;
// A file of ours that nobody else can read or reach by another name: regular, owned by the effective user,
// exactly one link, no permission bit for group or others.
bool isPrivateFile(const FileStatus& status) noexcept;

FileStatus statFd(int fd);
// fstatat without following a final link.
FileStatus statAt(int dirFd, const std::string& name);
// As statAt, but an entry that does not exist (ENOENT) gives nullopt; other failures throw.
std::optional<FileStatus> statAtIfExists(int dirFd, const std::string& name);

// ---- folders

enum class FinalLink { refuse, follow };

// Opens a folder by path, read-only. With FinalLink::refuse a link in the last component is an error.
UniqueFd openDirectoryPath(const std::string& path, FinalLink finalLink = FinalLink::refuse);
// openat(O_RDONLY | O_DIRECTORY | O_NOFOLLOW): a link or a non-folder fails (ENOTDIR).
UniqueFd openDirectoryAt(int dirFd, const std::string& name);
// mkdirat, exclusive: an existing entry throws FileError with destinationExists().
void makeDirectoryAt(int dirFd, const std::string& name, mode_t mode = privateFolderMode);

enum class FolderMode {
    unchecked,     // modes are not looked at
    mustBePrivate, // permission bits must be exactly 0700 (EACCES otherwise); nothing is changed
    makePrivate,   // a level whose mode bits (with set-id and sticky) are not 0700 is set to 0700 and read again;
                   // a level of ours that even we may not open is set to 0700 (without following a link) first
};

struct WalkOptions {
    bool create = false;               // make missing levels with mode 0700; an existing level is accepted
    bool requireOwner = true;          // every level owned by the effective user (EPERM otherwise)
    FolderMode mode = FolderMode::unchecked;
    bool sameFileSystem = false;       // every level on the base's file system (EXDEV otherwise)
};

// Walks from baseFd down the components, one openDirectoryAt per level, checking each level on its open
// descriptor, and returns the last level's descriptor (a duplicate of baseFd for no components). A
// component must be one plain name: empty, ".", ".." or a name with "/" throws EINVAL. Nothing is ever
// created through a link: a link at any level fails the walk.
UniqueFd walkDirectories(int baseFd, const std::vector<std::string>& components, const WalkOptions& options = {});

enum class EntryType { regularFile, directory, symbolicLink, other };

struct DirectoryEntry {
    std::string name;
    EntryType type = EntryType::other;
};

// Every entry of the folder, hidden ones included, without "." and "..", in the system's order. Types come
// from the listing or from fstatat without following links; an entry that vanishes meanwhile is left out.
// The folder's own descriptor stays open and usable.
std::vector<DirectoryEntry> listDirectory(int dirFd);

// ---- files

// openat(O_CREAT | O_EXCL | O_NOFOLLOW): an existing entry, a dangling link included, throws with
// destinationExists(). accessFlags is O_WRONLY or O_RDWR, optionally with other open flags.
UniqueFd createFileExclusive(int dirFd, const std::string& name, mode_t mode = privateFileMode,
                             int accessFlags = O_WRONLY);
// Opens an existing entry without following a final link (a link fails with ELOOP).
// flags: O_RDONLY, O_WRONLY or O_RDWR, optionally with others such as O_NONBLOCK.
UniqueFd openFileAt(int dirFd, const std::string& name, int flags = O_RDONLY);

struct PrivateFile {
    UniqueFd fd;
    FileStatus status; // of the open file
};
// Opens an entry that must be a private file (isPrivateFile), read-only and without blocking. The entry is
// checked before it is opened, so nothing else is ever opened, and the open file again, so an entry swapped in
// between is refused too. A missing entry throws with notFound(), anything but a private file with EACCES.
PrivateFile openPrivateFile(int dirFd, const std::string& name);

struct FileCheck {
    bool singleLink = false;        // exactly one link (EMLINK otherwise)
    bool noGroupOrOtherAccess = false; // no permission bit for group or others (EACCES otherwise)
};
// Checks an open file: a regular file (EINVAL) owned by the effective user (EPERM), plus what check asks.
// Returns its status.
FileStatus checkRegularFile(int fd, const FileCheck& check = {});

// fchmod
void setMode(int fd, mode_t mode);

// ---- moving and removing

// renameat2(RENAME_NOREPLACE): an existing destination throws with destinationExists() and both entries stay.
void renameExclusiveAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName);
// renameat: replaces an existing destination in one step.
void renameAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName);
// linkat without following links: publishes a file under a second name, never replacing an existing one
// (destinationExists()); a file system without hard links throws with linksUnsupported().
void linkAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName);
// unlinkat of a file or link (the link itself, never its target).
void unlinkAt(int dirFd, const std::string& name);
// unlinkat(AT_REMOVEDIR) of an empty folder.
void removeDirectoryAt(int dirFd, const std::string& name);
// Removes an entry and, when it is a folder, everything inside it. Links are removed, never followed, and a
// folder swapped for a link meanwhile is not entered. A missing entry throws with notFound().
void removeTreeAt(int dirFd, const std::string& name);

// Copies a file's bytes into a new file created exclusively with mode. The source is opened without following
// a link. A failed copy removes the partly written destination.
void copyFileExclusive(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName,
                       mode_t mode = privateFileMode);

// ---- reading, writing, flushing

// Reads up to length bytes at offset (a pread loop); fewer only at the end of the file, none at or past it.
std::string readAt(int fd, std::uint64_t offset, std::size_t length);
// Reads a whole file from its start. More than maxBytes throws FileError(EFBIG) without reading further.
std::string readSmallFile(int fd, std::size_t maxBytes);
// Writes every byte, across short writes.
void writeAll(int fd, std::string_view bytes);
// Flushes a file's or a folder's data and metadata to the storage device (fsync).
void fullSync(int fd);
// fullSync after a step that has already happened (a name made, a file cut): a failed flush leaves it to the
// system's own write-back, as undoing the step would lose more than it saves. False when the flush failed.
bool tryFullSync(int fd) noexcept;
// Flushes a file's data, and of its metadata what reading the data back needs (fdatasync).
void dataSync(int fd);

// ---- atomic replacement

enum class AtomicWriteStep { createTemporary, write, flush, close, commit, flushFolder };

struct AtomicWriteOptions {
    mode_t mode = privateFileMode;
    // The temporary file's name in the same folder; empty gives "." + name + ".tmp-" + 16 random hex digits.
    std::string temporaryName = {};
    // Puts the temporary file in place of the target; empty renames it over the target (renameAt).
    std::function<void(int dirFd, const std::string& temporaryName, const std::string& name)> commit = {};
    // Tests only: called before each step; a non-zero errno makes that step fail with it.
    std::function<int(AtomicWriteStep)> injectFault = {};
};

// Replaces dirFd/name with bytes so that readers see the old content or the new one whole: an exclusive
// temporary file in the same folder, written, fully flushed, closed, committed, then the folder flushed.
// Until the commit the target keeps its old bytes; the temporary file never survives a failure. When only
// the folder flush fails, the new content is already in place and the error is still thrown.
void replaceFileAtomically(int dirFd, const std::string& name, std::string_view bytes,
                           const AtomicWriteOptions& options = {});

} // namespace pellomar
