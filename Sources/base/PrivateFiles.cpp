/*
 * Wraps the POSIX file calls so that failures are thrown as FileError, then builds folder walks,
 * tree removal, copying and atomic replacement from those wrappers. The usual path is
 * retryOnInterrupt around the call, then fail, which reads errno, so nothing that changes errno
 * may come between the two. Status data passes through toStatus into a FileStatus, and the type,
 * owner, link and mode checks judge that value. Copying and replacement remove their own partial
 * files before they rethrow. The only state kept between calls is the effective user id, read
 * once.
 */
#include "base/PrivateFiles.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {
namespace {

// Repeats the call while it gives -1 with EINTR. Any other result comes back in the call's own
// type, with errno as the call left it for fail to read.
template <class Call>
auto retryOnInterrupt(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// The default argument reads errno at the place where fail is called, before the exception is
// built. Checks that fail without a failing system call pass their own code, as errno would then
// hold something unrelated.
[[noreturn]] void fail(const char* operation, const std::string& path = {}, int errorNumber = errno)
{
    throw FileError(errorNumber, operation, path);
}

FileStatus toStatus(const struct stat& st)
{
    FileStatus status;
    // st_size is signed; a negative value cast straight to unsigned would become an enormous size,
    // so it counts as 0.
    status.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    status.mode = st.st_mode;
    status.owner = st.st_uid;
    status.linkCount = st.st_nlink;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    // The sum is in nanoseconds, and the cast fits it to the clock's own tick, which the standard
    // leaves open.
    status.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return status;
}

// O_NOFOLLOW guards only the last component of a path, so a name with "/" could pass through a
// link in its earlier parts, and ".." would climb out of the parent folder.
bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

UniqueFd duplicate(int fd)
{
    // F_DUPFD_CLOEXEC copies the descriptor and marks it close-on-exec in one step, so a program
    // started by another thread cannot inherit the copy in between.
    const int copy = retryOnInterrupt([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (copy < 0)
        fail("dup");
    return UniqueFd(copy);
}

// Judges the open descriptor, so a rename of the entry cannot change what is checked. The mode
// comes last: a level that fails the type, owner or file system test is never chmodded. A null
// base skips the file system test.
void checkFolderLevel(int fd, const std::string& name, const WalkOptions& options, const FileStatus* base)
{
    FileStatus status = statFd(fd);
    if (!status.isDirectory())
        fail("check folder", name, ENOTDIR);
    if (options.requireOwner && !status.ownedByEffectiveUser())
        fail("check folder", name, EPERM);
    if (base && status.device != base->device)
        fail("check folder", name, EXDEV);
    switch (options.mode) {
    case FolderMode::unchecked:
        break;
    case FolderMode::mustBePrivate:
        // Compares only the 0777 bits, so a folder with 02700 passes here, whereas makePrivate
        // compares the 07777 bits and resets the same folder to 0700.
        if (status.permissions() != privateFolderMode)
            fail("check folder", name, EACCES);
        break;
    case FolderMode::makePrivate:
        if (status.lowModeBits() != privateFolderMode) {
            setMode(fd, privateFolderMode);
            // Read again because the resulting mode is what counts, not the success of fchmod.
            status = statFd(fd);
            if (!status.isDirectory() || status.lowModeBits() != privateFolderMode)
                fail("check folder", name, EACCES);
        }
        break;
    }
}

// Opens a level that FolderMode::makePrivate may repair. A folder of ours whose mode keeps even us out is set to
// 0700 without following a link first; the open level is checked as any other.
UniqueFd openFolderToRepair(int parentFd, const std::string& name)
{
    try {
        return openDirectoryAt(parentFd, name);
    } catch (const FileError& error) {
        // Only a refused open is worth a repair: a folder of ours with mode 0000 cannot be opened
        // for reading, yet its owner may still change its mode. The plain throws in this handler
        // pass on the original error.
        if (error.code() != EACCES)
            throw;
        const FileStatus status = statAt(parentFd, name);
        if (!status.isDirectory() || !status.ownedByEffectiveUser())
            throw;
        // Works by name because there is no descriptor yet. The entry could be swapped after the
        // check, so the open that follows refuses links again and checkFolderLevel examines what
        // was opened.
        if (retryOnInterrupt([&] {
                return ::fchmodat(parentFd, name.c_str(), privateFolderMode, AT_SYMLINK_NOFOLLOW);
            }) != 0)
            fail("chmod", name);
        return openDirectoryAt(parentFd, name);
    }
}

// Calls removeTreeAt for subfolders, which calls back here, so a descriptor stays open for each
// level of depth. The listing is complete before the first removal, so deleting does not disturb
// the reading of the folder.
void removeContents(int dirFd)
{
    for (const DirectoryEntry& entry : listDirectory(dirFd)) {
        try {
            if (entry.type == EntryType::directory)
                removeTreeAt(dirFd, entry.name);
            else
                unlinkAt(dirFd, entry.name);
        } catch (const FileError& error) {
            if (!error.notFound()) // removed by someone else meanwhile: the goal is reached
                throw;
        }
    }
}

std::string randomHex(std::size_t digits)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device device;
    std::string text;
    while (text.size() < digits) {
        // One draw serves up to eight digits, lowest four bits first: a value ending in 0x2F gives
        // "f", then "2". Sixteen digits take two draws.
        unsigned value = device();
        for (int i = 0; i < 8 && text.size() < digits; ++i, value >>= 4)
            text.push_back(hex[value & 0xF]);
    }
    return text;
}

const char* stepName(AtomicWriteStep step)
{
    switch (step) {
    case AtomicWriteStep::createTemporary: return "create temporary file";
    case AtomicWriteStep::write: return "write";
    case AtomicWriteStep::flush: return "fsync";
    case AtomicWriteStep::close: return "close";
    case AtomicWriteStep::commit: return "rename";
    case AtomicWriteStep::flushFolder: return "fsync folder";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new step lacks a name.
    return "replace file";
}

} // namespace

// ---- status

bool FileStatus::isDirectory() const noexcept
{
    return S_ISDIR(mode);
}

bool FileStatus::isRegularFile() const noexcept
{
    return S_ISREG(mode);
}

bool FileStatus::isSymbolicLink() const noexcept
{
    return S_ISLNK(mode);
}

bool FileStatus::ownedByEffectiveUser() const noexcept
{
    // The application never changes its effective user, and the stores check every entry they touch: asked once,
    // not once per file.
    static const uid_t effectiveUser = ::geteuid();
    return owner == effectiveUser;
}

bool isPrivateFolder(const FileStatus& status) noexcept
{
    return status.isDirectory() && status.ownedByEffectiveUser() && status.permissions() == privateFolderMode;
}

bool isPrivateFile(const FileStatus& status) noexcept
{
    // The mask 077 covers group and others only: 0600 and 0400 pass, while 0640 leaves 040 and
    // fails.
    return status.isRegularFile() && status.ownedByEffectiveUser() && status.linkCount == 1
        && (status.mode & 077) == 0;
}

FileStatus statFd(int fd)
{
    struct stat st;
    if (retryOnInterrupt([&] { return ::fstat(fd, &st); }) != 0)
        fail("fstat");
    return toStatus(st);
}

FileStatus statAt(int dirFd, const std::string& name)
{
    struct stat st;
    if (retryOnInterrupt([&] { return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0)
        fail("fstatat", name);
    return toStatus(st);
}

std::optional<FileStatus> statAtIfExists(int dirFd, const std::string& name)
{
    try {
        return statAt(dirFd, name);
    } catch (const FileError& error) {
        // Only absence becomes an empty result. A permission or I/O error must not look like a
        // missing entry to the caller.
        if (error.notFound())
            return std::nullopt;
        throw;
    }
}

// ---- folders

UniqueFd openDirectoryPath(const std::string& path, FinalLink finalLink)
{
    // O_NOFOLLOW concerns the last component alone; links earlier in the path are followed with
    // either choice.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
    const int fd = retryOnInterrupt([&] { return ::open(path.c_str(), flags); });
    if (fd < 0)
        fail("open folder", path);
    return UniqueFd(fd);
}

UniqueFd openDirectoryAt(int dirFd, const std::string& name)
{
    const int fd = retryOnInterrupt(
        [&] { return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        fail("open folder", name);
    return UniqueFd(fd);
}

void makeDirectoryAt(int dirFd, const std::string& name, mode_t mode)
{
    // The umask still cuts the mode: 0700 under a umask of 0277 gives 0500. A walk with
    // makePrivate sets such a level back to 0700.
    if (retryOnInterrupt([&] { return ::mkdirat(dirFd, name.c_str(), mode); }) != 0)
        fail("mkdir", name);
}

UniqueFd walkDirectories(int baseFd, const std::vector<std::string>& components, const WalkOptions& options)
{
    // All names are checked before the first folder is made, so a bad third component does not
    // leave two new folders behind.
    for (const std::string& component : components) {
        if (!isPlainName(component))
            fail("walk folders", component, EINVAL);
    }
    std::optional<FileStatus> base;
    if (options.sameFileSystem)
        base = statFd(baseFd);

    UniqueFd current;
    for (const std::string& component : components) {
        const int parent = current ? current.get() : baseFd;
        // Trying mkdir first and accepting an existing entry avoids a gap between a test and the
        // creation, in which another process could make the same folder.
        if (options.create) {
            try {
                makeDirectoryAt(parent, component, privateFolderMode);
            } catch (const FileError& error) {
                // An existing entry is checked below; a link there fails the open, so nothing is made through it.
                if (!error.destinationExists())
                    throw;
            }
        }
        UniqueFd next = options.mode == FolderMode::makePrivate ? openFolderToRepair(parent, component)
                                                                : openDirectoryAt(parent, component);
        checkFolderLevel(next.get(), component, options, base ? &*base : nullptr);
        // parent is a bare number taken from current, so current may change only after the next
        // level has been opened through it and checked.
        current = std::move(next);
    }
    // Either way the caller gets a descriptor of its own, and closing it leaves baseFd open.
    return current ? std::move(current) : duplicate(baseFd);
}

std::vector<DirectoryEntry> listDirectory(int dirFd)
{
    // closedir closes the descriptor given to fdopendir, so the stream gets a copy and the caller
    // keeps dirFd.
    UniqueFd copy = duplicate(dirFd);
    DIR* dir = ::fdopendir(copy.get());
    if (!dir)
        fail("fdopendir");
    copy.release(); // closedir owns it now
    // Closes the stream on every way out, including exceptions from fail, from the status lookup
    // or from growing the vector.
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    // The copy shares its position with dirFd, which an earlier listing may have moved.
    ::rewinddir(dir);

    std::vector<DirectoryEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared in each round because the work on the previous entry may have left a value
        // in it.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            if (errno == EINTR)
                continue;
            if (errno != 0)
                fail("readdir");
            break;
        }
        // Copied at once, since the next readdir may overwrite the record.
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        DirectoryEntry entry{name, EntryType::other};
        switch (item->d_type) {
        case DT_REG: entry.type = EntryType::regularFile; break;
        case DT_DIR: entry.type = EntryType::directory; break;
        case DT_LNK: entry.type = EntryType::symbolicLink; break;
        // Some file systems do not report types in the listing, so the entry itself has to be
        // asked.
        case DT_UNKNOWN: {
            const std::optional<FileStatus> status = statAtIfExists(dirFd, name);
            if (!status)
                continue;
            entry.type = status->isRegularFile() ? EntryType::regularFile
                : status->isDirectory()          ? EntryType::directory
                : status->isSymbolicLink()       ? EntryType::symbolicLink
                                                 : EntryType::other;
            break;
        }
        default: break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- files

UniqueFd createFileExclusive(int dirFd, const std::string& name, mode_t mode, int accessFlags)
{
    const int flags = accessFlags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int fd = retryOnInterrupt([&] { return ::openat(dirFd, name.c_str(), flags, mode); });
    if (fd < 0)
        fail("create file", name);
    return UniqueFd(fd);
}

UniqueFd openFileAt(int dirFd, const std::string& name, int flags)
{
    // The openat below passes no mode, which O_CREAT would need; without this test a new file
    // would get arbitrary permission bits.
    if (flags & O_CREAT)
        fail("open file", name, EINVAL); // creating goes through createFileExclusive
    const int fd = retryOnInterrupt([&] { return ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        fail("open file", name);
    return UniqueFd(fd);
}

PrivateFile openPrivateFile(int dirFd, const std::string& name)
{
    const FileStatus entry = statAt(dirFd, name);
    if (!isPrivateFile(entry))
        fail("check file", name, EACCES);
    // O_NONBLOCK matters when a FIFO takes the entry's place after the first check: a plain
    // read-only open would wait for a writer.
    PrivateFile file{openFileAt(dirFd, name, O_RDONLY | O_NONBLOCK), {}};
    file.status = statFd(file.fd.get());
    // Device and inode together identify a file, so even another private file put under the name
    // in between is refused. The returned status is that of the open descriptor.
    if (!isPrivateFile(file.status) || file.status.device != entry.device || file.status.inode != entry.inode)
        fail("check file", name, EACCES);
    return file;
}

FileStatus checkRegularFile(int fd, const FileCheck& check)
{
    const FileStatus status = statFd(fd);
    if (!status.isRegularFile())
        fail("check file", {}, EINVAL);
    if (!status.ownedByEffectiveUser())
        fail("check file", {}, EPERM);
    // The optional tests follow type and owner, so a file that fails several reports the earliest:
    // someone else's file with two links gives EPERM, not EMLINK.
    if (check.singleLink && status.linkCount != 1)
        fail("check file", {}, EMLINK);
    if (check.noGroupOrOtherAccess && (status.mode & 077) != 0)
        fail("check file", {}, EACCES);
    return status;
}

void setMode(int fd, mode_t mode)
{
    if (retryOnInterrupt([&] { return ::fchmod(fd, mode); }) != 0)
        fail("fchmod");
}

// ---- moving and removing

void renameExclusiveAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName)
{
    // The system checks for the destination and renames in one step; a separate test beforehand
    // would leave time for another process to create the name and lose its file.
    if (retryOnInterrupt([&] {
            return ::renameat2(fromDirFd, fromName.c_str(), toDirFd, toName.c_str(), RENAME_NOREPLACE);
        }) != 0)
        fail("rename exclusively", toName);
}

void renameAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName)
{
    if (retryOnInterrupt([&] { return ::renameat(fromDirFd, fromName.c_str(), toDirFd, toName.c_str()); }) != 0)
        fail("rename", toName);
}

void linkAt(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName)
{
    if (retryOnInterrupt([&] { return ::linkat(fromDirFd, fromName.c_str(), toDirFd, toName.c_str(), 0); }) != 0)
        fail("link", toName);
}

void unlinkAt(int dirFd, const std::string& name)
{
    // With flags 0 unlinkat refuses folders, so a folder that takes a file's place is not removed
    // by this call.
    if (retryOnInterrupt([&] { return ::unlinkat(dirFd, name.c_str(), 0); }) != 0)
        fail("unlink", name);
}

void removeDirectoryAt(int dirFd, const std::string& name)
{
    if (retryOnInterrupt([&] { return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR); }) != 0)
        fail("rmdir", name);
}

void removeTreeAt(int dirFd, const std::string& name)
{
    // The status is that of the entry itself, so a link to a folder takes this branch and only the
    // link goes.
    if (!statAt(dirFd, name).isDirectory()) {
        unlinkAt(dirFd, name);
        return;
    }
    {
        UniqueFd dir = openDirectoryAt(dirFd, name); // a link swapped in meanwhile fails here
        removeContents(dir.get());
    }
    // Succeeds only on an empty folder: an entry added after the listing makes it throw, and that
    // entry stays.
    removeDirectoryAt(dirFd, name);
}

void copyFileExclusive(int fromDirFd, const std::string& fromName, int toDirFd, const std::string& toName, mode_t mode)
{
    UniqueFd source = openFileAt(fromDirFd, fromName, O_RDONLY | O_NONBLOCK);
    // Tested before the destination is made, so a refused source leaves no empty file behind. The
    // non-blocking open lets a FIFO reach this test instead of hanging.
    if (!statFd(source.get()).isRegularFile())
        fail("copy file", fromName, EINVAL);
    UniqueFd destination = createFileExclusive(toDirFd, toName, mode);
    // The cleanup covers only a file created just above. When toName already exists,
    // createFileExclusive throws before this try and the existing file is not touched.
    try {
        constexpr std::size_t chunk = 64 * 1024;
        // A file of 150000 bytes arrives as 65536, 65536 and 18928 bytes, and then the empty read
        // at offset 150000 ends the loop. Memory use stays at one chunk whatever the size.
        for (std::uint64_t offset = 0;;) {
            const std::string bytes = readAt(source.get(), offset, chunk);
            if (bytes.empty())
                break;
            writeAll(destination.get(), bytes);
            offset += bytes.size();
        }
        destination.close();
    } catch (...) {
        // The plain unlinkat that follows cannot throw, unlike unlinkAt, so the first error is the
        // one that reaches the caller.
        destination.reset();
        ::unlinkat(toDirFd, toName.c_str(), 0);
        throw;
    }
}

// ---- reading, writing, flushing

std::string readAt(int fd, std::uint64_t offset, std::size_t length)
{
    // pread takes a signed offset; a larger value would turn negative in the cast below.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX))
        fail("pread", {}, EINVAL);
    std::string bytes(length, '\0');
    std::size_t done = 0;
    // pread may return less than asked before the end of the file, so only a count of 0 counts as
    // the end. readSmallFile and copyFileExclusive rely on this.
    while (done < length) {
        const ssize_t count = retryOnInterrupt([&] {
            return ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        });
        if (count < 0)
            fail("pread");
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    return bytes;
}

std::string readSmallFile(int fd, std::size_t maxBytes)
{
    std::string bytes;
    for (;;) {
        // Ask for one byte beyond the cap, so an oversized file is noticed without reading it all.
        constexpr std::size_t chunk = 64 * 1024;
        // Cannot wrap below zero: every earlier round has ended with the size at or under
        // maxBytes.
        const std::size_t room = maxBytes - bytes.size();
        // With a cap of 100 this asks for 101 bytes: a 100-byte file comes back short and is
        // returned, while a 101-byte one exceeds the cap. The 1 is added only when room is below a
        // chunk, so even the largest cap cannot overflow.
        const std::size_t wanted = room >= chunk ? chunk : room + 1;
        const std::string part = readAt(fd, bytes.size(), wanted);
        bytes += part;
        if (bytes.size() > maxBytes)
            fail("read", {}, EFBIG);
        if (part.size() < wanted)
            return bytes; // readAt stops short only at the end of the file
    }
}

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t count = retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (count < 0)
            fail("write");
        // Zero bytes written for a non-empty request would repeat forever, and errno is not set,
        // so EIO is given.
        if (count == 0)
            fail("write", {}, EIO);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

void fullSync(int fd)
{
    if (retryOnInterrupt([&] { return ::fsync(fd); }) != 0)
        fail("fsync");
}

// Never throws, so a caller whose step is already done can carry on.
bool tryFullSync(int fd) noexcept
{
    return retryOnInterrupt([&] { return ::fsync(fd); }) == 0;
}

void dataSync(int fd)
{
    if (retryOnInterrupt([&] { return ::fdatasync(fd); }) != 0)
        fail("fdatasync");
}

// ---- atomic replacement

void replaceFileAtomically(int dirFd, const std::string& name, std::string_view bytes, const AtomicWriteOptions& options)
{
    // The temporary file shares the target's folder, so the rename stays within one file system.
    // For "a.ini" the name is ".a.ini.tmp-" and 16 digits.
    const std::string temporary =
        options.temporaryName.empty() ? "." + name + ".tmp-" + randomHex(16) : options.temporaryName;
    // Throws before the real operation runs, so an injected fault takes the same way out as a real
    // one at that point.
    const auto step = [&](AtomicWriteStep which) {
        if (!options.injectFault)
            return;
        if (const int errorNumber = options.injectFault(which))
            throw FileError(errorNumber, stepName(which), temporary);
    };

    step(AtomicWriteStep::createTemporary);
    // Stays outside the try: if the temporary name is already taken, the existing file belongs to
    // someone else and must not be unlinked.
    UniqueFd file = createFileExclusive(dirFd, temporary, options.mode);
    bool committed = false;
    try {
        setMode(file.get(), options.mode); // exact, whatever the umask took away
        step(AtomicWriteStep::write);
        writeAll(file.get(), bytes);
        step(AtomicWriteStep::flush);
        // Must come before the commit. Otherwise a crash could leave the target's name on a file
        // whose bytes never reached the device.
        fullSync(file.get());
        step(AtomicWriteStep::close);
        file.close();
        step(AtomicWriteStep::commit);
        // A custom commit has to use up the temporary name itself: once it returns, nothing here
        // removes that file. If it throws, the file is unlinked below.
        if (options.commit)
            options.commit(dirFd, temporary, name);
        else
            renameAt(dirFd, temporary, dirFd, name);
        // Set before the folder flush, so a failure there does not unlink a name that is no longer
        // ours.
        committed = true;
        step(AtomicWriteStep::flushFolder);
        // The rename changes the folder, not the file, so it needs a flush of its own to survive a
        // crash.
        fullSync(dirFd);
    } catch (...) {
        if (!committed)
            ::unlinkat(dirFd, temporary.c_str(), 0); // best effort: the original failure is what counts
        throw;
    }
}

} // namespace pellomar
