/*
 * Installs an extension archive into a Plugins folder in steps that each narrow what the next may
 * do. install opens the Plugins folder by descriptor, refuses when either item is already there,
 * and reads the archive once into memory. zipPaths checks the zip structure and names in those
 * bytes, and extract unpacks the same bytes into a TemporaryFolder, accepting just the names
 * zipPaths returned. Two exclusive renames then move the folder and its script into place.
 * Refusals leave as Failure through refuse and invalidArchive, and the temporary folder is removed
 * on success and on failure alike.
 */
#include "studio/SketchUpInstaller.h"

#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "studio/ToolsBridgePolicyStudio.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace pellomar::SketchUpInstaller {

const char* Failure::what() const noexcept
{
    switch (kind_) {
    case Kind::invalidArchive:
        return "Choose an Pellomar Zidodedudu .rbz from the studio.";
    case Kind::invalidDestination:
        return "Open SketchUp once to create its Plugins folder, then try again.";
    case Kind::alreadyInstalled:
        return "PL Zidodedudu is already installed. Use SketchUp\u2019s Extension Manager to replace it.";
    case Kind::cannotInstall:
        return "The extension couldn\u2019t be saved in SketchUp\u2019s Plugins folder.";
    }
    // Reached only with a value outside the enumeration, since each listed case returns.
    return "The extension couldn\u2019t be saved in SketchUp\u2019s Plugins folder.";
}

namespace {

[[noreturn]] void refuse(Failure::Kind kind) { throw Failure(kind); }
// Being noreturn, it can end functions such as findEndRecord that have no value to return.
[[noreturn]] void invalidArchive() { refuse(Failure::Kind::invalidArchive); }

constexpr std::size_t endRecordSize = 22;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t localHeaderSize = 30;
// Spelled as character arrays, not string literals, so there is no closing zero and the size is
// exactly the four bytes hasSignature takes.
constexpr char endSignature[] = {'P', 'K', 5, 6};
constexpr char centralSignature[] = {'P', 'K', 1, 2};
constexpr char localSignature[] = {'P', 'K', 3, 4};

// Little-endian: the bytes 34 12 (hex) give 0x1234. The cast through unsigned char keeps bytes
// above 0x7f from being sign-extended. There is no bounds check, so callers must first know that
// the field lies inside the data.
std::uint32_t read16(std::string_view data, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return byte(0) | (byte(1) << 8);
}

std::uint32_t read32(std::string_view data, std::size_t at)
{
    return read16(data, at) | (read16(data, at + 2) << 16);
}

bool hasSignature(std::string_view data, std::size_t at, const char (&signature)[4])
{
    return at + 4 <= data.size() && std::memcmp(data.data() + at, signature, 4) == 0;
}

// The end-of-central-directory record whose comment reaches exactly to the end of the data.
std::size_t findEndRecord(std::string_view data)
{
    // Relies on zipPaths having refused data shorter than the record; otherwise the subtraction
    // would wrap.
    const std::size_t last = data.size() - endRecordSize;
    // A zip comment holds at most 65,535 bytes, so the search need not go further back: in 70,000
    // bytes it stops at 4,443, in 100 bytes at 0.
    const std::size_t first = data.size() >= endRecordSize + maxCommentBytes ? data.size() - endRecordSize - maxCommentBytes : 0;
    // Comparing before decrementing lets the loop visit position 0 and still end, although the
    // index is unsigned.
    for (std::size_t at = last + 1; at-- > first;) {
        if (hasSignature(data, at, endSignature) && at + endRecordSize + read16(data, at + 20) == data.size())
            return at;
    }
    invalidArchive();
}

} // namespace

// Walks the central directory from its first header to the end record, comparing each entry with
// its local header, then judges the names as a whole. Offsets are added in 64 bits, so two large
// 32-bit fields can't wrap to a small sum.
std::set<std::string> zipPaths(std::string_view data)
{
    if (data.size() < minArchiveBytes)
        invalidArchive();
    const std::size_t end = findEndRecord(data);

    const std::uint32_t thisDisk = read16(data, end + 4);
    const std::uint32_t directoryDisk = read16(data, end + 6);
    const std::uint32_t entriesOnDisk = read16(data, end + 8);
    const std::uint32_t totalEntries = read16(data, end + 10);
    const std::uint64_t directorySize = read32(data, end + 12);
    const std::uint64_t directoryOffset = read32(data, end + 16);
    // One disk, 1 to 512 entries, and a directory that ends exactly where the end record starts:
    // with offset 300 and size 200, the record must be at 500.
    if (thisDisk != 0 || directoryDisk != 0 || totalEntries < 1 || totalEntries > static_cast<std::uint32_t>(maxEntries)
        || entriesOnDisk != totalEntries || directoryOffset + directorySize != end)
        invalidArchive();

    std::vector<std::string> names;
    names.reserve(totalEntries);
    std::uint64_t at = directoryOffset;
    for (std::uint32_t entry = 0; entry < totalEntries; ++entry) {
        if (at + centralHeaderSize > end)
            invalidArchive();
        const std::size_t header = static_cast<std::size_t>(at);
        const std::uint32_t nameLength = read16(data, header + 28);
        const std::uint32_t extraLength = read16(data, header + 30);
        const std::uint32_t commentLength = read16(data, header + 32);
        // The name's end is checked first, so the substr below stays within the directory.
        if (header + centralHeaderSize + nameLength > end || !hasSignature(data, header, centralSignature)
            || read16(data, header + 34) != 0)
            invalidArchive();
        const std::string_view name = data.substr(header + centralHeaderSize, nameLength);

        const std::uint64_t local = read32(data, header + 42);
        // The local header and its name must lie before the directory, which also keeps the reads
        // below in bounds.
        if (local + localHeaderSize + nameLength > directoryOffset)
            invalidArchive();
        const std::size_t localAt = static_cast<std::size_t>(local);
        // Both headers must carry the same name, byte for byte, so that the entry checked here
        // can't go by another name when it is extracted.
        if (!hasSignature(data, localAt, localSignature) || read16(data, localAt + 26) != nameLength
            || data.substr(localAt + localHeaderSize, nameLength) != name || !unicode::isValidUtf8(name))
            invalidArchive();

        names.emplace_back(name);
        // The next header follows the three variable parts: an entry named "pl_elevations.rb"
        // without extra data or comment takes 46 + 16 = 62 bytes.
        at += centralHeaderSize + nameLength + extraLength + commentLength;
    }
    // Catches bytes left over after the last entry, and a last entry whose extra data or comment
    // runs past the directory.
    if (at != end)
        invalidArchive();

    const std::string script(extensionScriptName);
    const std::string folderPrefix = std::string(extensionFolderName) + "/";
    // Gets the list with any duplicates still in it; the set returned at the end would merge them.
    if (!ToolsBridgePolicy::validateRbzArchive(names))
        invalidArchive();
    bool hasScript = false;
    bool hasFolderFile = false;
    for (const std::string& name : names) {
        if (name == script) {
            hasScript = true;
        } else if (name.starts_with(folderPrefix)) {
            // A folder entry such as "pl_elevations/" is allowed but doesn't count as content; at
            // least one file must lie below it.
            hasFolderFile = hasFolderFile || !name.ends_with('/');
        } else {
            invalidArchive();
        }
    }
    if (!hasScript || !hasFolderFile)
        invalidArchive();
    return {names.begin(), names.end()};
}

namespace {

struct ArchiveReaderDeleter {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReaderDeleter>;

// "pl_elevations/icons/" gives "pl_elevations" and "icons". One closing slash is dropped, and
// empty components elsewhere are kept.
std::vector<std::string> nameComponents(std::string_view name)
{
    if (name.ends_with('/'))
        name.remove_suffix(1);
    const std::vector<std::string_view> parts = unicode::splitKeepingEmpty(name, '/');
    return std::vector<std::string>(parts.begin(), parts.end());
}

// Creates the folders below base that are missing, with the default mode, and opens the last one.
UniqueFd makeFolders(int base, const std::vector<std::string>& components, std::size_t count)
{
    // Opens the base anew, so the result is always a descriptor of its own; with a count of 0 it
    // is the base itself.
    UniqueFd current = openDirectoryAt(base, ".");
    for (std::size_t i = 0; i < count; ++i) {
        try {
            makeDirectoryAt(current.get(), components[i], 0777);
        } catch (const FileError& error) {
            // An existing folder is expected: several files share one, and an entry for it may
            // come before or after them.
            if (!error.destinationExists())
                throw;
        }
        current = openDirectoryAt(current.get(), components[i]);
    }
    return current;
}

// Creates the parents, then the file, and writes it chunk by chunk. For the top-level script there
// are no parents, so it lands directly in folderFd.
void extractFile(struct archive* reader, int folderFd, const std::vector<std::string>& components,
                 std::int64_t& byteBudget)
{
    const UniqueFd parent = makeFolders(folderFd, components, components.size() - 1);
    UniqueFd file;
    try {
        // Exclusive creation refuses a second entry that would land on a path already written.
        file = createFileExclusive(parent.get(), components.back(), 0600, O_WRONLY);
    } catch (const FileError&) {
        invalidArchive();
    }
    std::vector<char> chunk(extractionChunkBytes);
    while (true) {
        const la_ssize_t count = archive_read_data(reader, chunk.data(), chunk.size());
        if (count < 0)
            invalidArchive();
        if (count == 0)
            break;
        // The budget is what was really decompressed, whatever the headers claimed.
        if (count > byteBudget)
            invalidArchive();
        byteBudget -= count;
        writeAll(file.get(), std::string_view(chunk.data(), static_cast<std::size_t>(count)));
    }
    file.close();
}

// Checks libarchive's own reading of the archive against the names zipPaths found: each must turn
// up exactly once. The reader works on archiveBytes in place, so the bytes must outlive it.
void extract(std::string_view archiveBytes, const std::set<std::string>& entries, int folderFd)
{
    ArchiveReader reader(archive_read_new());
    if (!reader || archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK
        || archive_read_open_memory(reader.get(), archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK)
        invalidArchive();

    std::set<std::string> expected = entries;
    // One budget for the whole archive, lowered by extractFile through its reference: after a file
    // of 40,000,000 bytes, 27,108,864 remain for the others.
    std::int64_t byteBudget = extractionBudgetBytes;
    while (true) {
        struct archive_entry* entry = nullptr;
        const int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF) {
            // A name that zipPaths listed but libarchive never delivered.
            if (!expected.empty())
                invalidArchive();
            return;
        }
        // Warnings are refused too, not just errors.
        if (result != ARCHIVE_OK)
            invalidArchive();

        const char* pathName = archive_entry_pathname_utf8(entry);
        // erase returns 0 for a name that was not listed or has already been seen.
        if (!pathName || !unicode::isValidUtf8(pathName) || expected.erase(pathName) != 1)
            invalidArchive();
        const std::string name(pathName);
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK || archive_entry_symlink(entry) || archive_entry_hardlink(entry))
            invalidArchive();

        const std::vector<std::string> components = nameComponents(name);
        // The entry's type and the closing slash must agree; a mismatch, or any other type, is
        // refused.
        if (type == AE_IFDIR && name.ends_with('/'))
            makeFolders(folderFd, components, components.size());
        else if (type == AE_IFREG && !name.ends_with('/'))
            extractFile(reader.get(), folderFd, components, byteBudget);
        else
            invalidArchive();
    }
}

// Resolves links in the data home's own path, then opens the last three components of pluginsDir
// one below the other. For ".../SketchUp 2023/SketchUp/Plugins" those are "SketchUp 2023",
// "SketchUp" and "Plugins". Later steps use the descriptor returned, not the path.
UniqueFd openPlugins(const std::filesystem::path& pluginsDir, const std::filesystem::path& dataHome)
{
    try {
        std::error_code error;
        const std::filesystem::path home = std::filesystem::canonical(dataHome, error);
        if (error)
            refuse(Failure::Kind::invalidDestination);
        UniqueFd current = openDirectoryPath(home.string(), FinalLink::refuse);
        std::vector<std::string> tail;
        for (const auto& component : pluginsDir)
            tail.push_back(component.string());
        if (tail.size() < 3)
            refuse(Failure::Kind::invalidDestination);
        for (auto it = tail.end() - 3; it != tail.end(); ++it)
            current = openDirectoryAt(current.get(), *it);
        return current;
    } catch (const FileError&) {
        refuse(Failure::Kind::invalidDestination);
    }
}

// A private folder beside the Plugins folder, on its file system, removed when the install ends.
class TemporaryFolder {
public:
    explicit TemporaryFolder(int pluginsFd) : parent_(openDirectoryAt(pluginsFd, ".."))
    {
        // Tries up to nine names, and again only when the name was taken; any other error ends the
        // attempt at once.
        for (int attempt = 0;; ++attempt) {
            std::string name = ".pl_elevations-install-" + Uuid::random().lowercased();
            try {
                makeDirectoryAt(parent_.get(), name, privateFolderMode);
            } catch (const FileError& error) {
                if (error.destinationExists() && attempt < 8)
                    continue;
                throw;
            }
            name_ = std::move(name);
            break;
        }
        try {
            fd_ = openDirectoryAt(parent_.get(), name_);
        } catch (...) {
            // A constructor that throws gets no destructor call, so the folder just made has to be
            // removed here.
            remove();
            throw;
        }
    }
    ~TemporaryFolder() { remove(); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    int fd() const { return fd_.get(); }

private:
    // Swallows errors because it also runs while another exception is unwinding; the folder then
    // stays behind.
    void remove() noexcept
    {
        fd_.reset();
        try {
            removeTreeAt(parent_.get(), name_);
        } catch (...) {
        }
    }

    // Stays open for the object's lifetime, as removal finds the folder by name below it.
    UniqueFd parent_;
    std::string name_;
    UniqueFd fd_;
};

std::string readArchive(const std::filesystem::path& archive)
{
    UniqueFd file;
    try {
        // Non-blocking, so that opening a named pipe doesn't wait for a writer; the check below
        // then refuses it.
        file = openFileAt(AT_FDCWD, archive.string(), O_RDONLY | O_NONBLOCK);
    } catch (const FileError&) {
        invalidArchive();
    }
    if (unicode::lowercased(archive.extension().string()) != "." + std::string(archiveExtension))
        invalidArchive();
    const FileStatus status = statFd(file.get());
    if (!status.isRegularFile() || status.size > static_cast<std::uint64_t>(maxArchiveBytes))
        invalidArchive();
    // Asks for one byte more than allowed, so a file that grew after its size was checked is still
    // noticed.
    std::string bytes = readAt(file.get(), 0, static_cast<std::size_t>(maxArchiveBytes) + 1);
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(maxArchiveBytes))
        invalidArchive();
    return bytes;
}

} // namespace

namespace detail {

void install(const std::filesystem::path& archive, const std::filesystem::path& pluginsDir,
             const std::filesystem::path& dataHome, const std::function<void()>& betweenRenames)
{
    if (!ToolsBridgePolicy::validateSketchUpPluginsDir(pluginsDir, dataHome))
        refuse(Failure::Kind::invalidDestination);
    const UniqueFd plugins = openPlugins(pluginsDir, dataHome);

    const std::string folder(extensionFolderName);
    const std::string script(extensionScriptName);
    // Looks for both items before the archive is read, so a repeated install ends early. The
    // exclusive renames below still decide if one appears in the meantime.
    for (const std::string& item : {folder, script}) {
        std::optional<FileStatus> existing;
        try {
            existing = statAtIfExists(plugins.get(), item);
        } catch (const FileError&) {
            refuse(Failure::Kind::cannotInstall);
        }
        if (existing)
            refuse(Failure::Kind::alreadyInstalled);
    }

    const std::string bytes = readArchive(archive);
    const std::set<std::string> entries = zipPaths(bytes);

    TemporaryFolder temporary(plugins.get());
    extract(bytes, entries, temporary.fd());

    try {
        // The folder goes first and the script last, so the script never stands in Plugins before
        // the files it belongs to.
        renameExclusiveAt(temporary.fd(), folder, plugins.get(), folder);
    } catch (const FileError& error) {
        refuse(error.destinationExists() ? Failure::Kind::alreadyInstalled : Failure::Kind::cannotInstall);
    }
    if (betweenRenames)
        betweenRenames();
    try {
        renameExclusiveAt(temporary.fd(), script, plugins.get(), script);
    } catch (const FileError& error) {
        // Without its script the folder is no install: take it back out.
        try {
            // Back in the temporary folder, it is deleted along with it. A failure here is
            // ignored, so the caller still learns why the script could not be moved.
            renameExclusiveAt(plugins.get(), folder, temporary.fd(), folder);
        } catch (const FileError&) {
        }
        refuse(error.destinationExists() ? Failure::Kind::alreadyInstalled : Failure::Kind::cannotInstall);
    }
}

} // namespace detail

void install(const std::filesystem::path& archive, const std::filesystem::path& pluginsDir,
             const std::filesystem::path& dataHome)
{
    // The empty function means no hook runs between the renames.
    detail::install(archive, pluginsDir, dataHome, {});
}

} // namespace pellomar::SketchUpInstaller
