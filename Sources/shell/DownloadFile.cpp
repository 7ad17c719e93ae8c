#include "shell/DownloadFile.h"

#include "base/FileError.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"

#include <cerrno>
#include <cstdint>
#include <optional>

namespace pellomar::DownloadFile {
namespace {

bool isKept(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.'
           || c == '-' || c == '_';
}

std::string_view withoutLeadingDots(std::string_view text)
{
    const std::size_t first = text.find_first_not_of('.');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// One "_" for every UTF-16 code unit that is not a kept ASCII character. NFKC output is well-formed UTF-8, so a
// lead byte tells the sequence's length: four bytes is a character outside the Basic Multilingual Plane.
std::string replaceUnkept(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(isKept(text[i]) ? text[i] : '_');
            ++i;
        } else if (lead >= 0xF0) {
            out += "__";
            i += 4;
        } else {
            out.push_back('_');
            i += lead >= 0xE0 ? 3 : 2;
        }
    }
    return out;
}

std::string_view withoutSpaces(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Takes off leading dots and the spaces around them, round after round, until the name starts with neither; a
// name that is only an extension behind its dots becomes "file." + extension. None when nothing is left. Each
// round only moves the start forward, so a long run of ". " costs its length once.
std::optional<std::string> withoutLeadingDotsAndSpaces(std::string_view name)
{
    name = withoutSpaces(name); // every round trims the end; after this it stays trimmed
    const std::size_t lastDot = name.rfind('.');
    const char* const lastDotAt = lastDot == std::string_view::npos ? nullptr : name.data() + lastDot;
    while (true) {
        const std::string_view trimmed = withoutSpaces(name);
        const std::string_view rest = withoutLeadingDots(trimmed);
        if (rest.empty())
            return std::nullopt;
        // `rest` ends where the name ends, so it holds a dot exactly when the last dot is inside it.
        if (trimmed.starts_with('.') && !(lastDotAt && lastDotAt >= rest.data()))
            return std::string(extensionOnlyPrefix) + std::string(rest); // only an extension: keep it as one
        name = withoutSpaces(withoutLeadingDots(name));
        if (!name.starts_with('.'))
            return std::string(name);
        // dots that were behind spaces: another round
    }
}

// The name stays ASCII from here on, so bytes are characters.
std::string shortened(const std::string& name)
{
    if (name.size() <= longestName)
        return name;
    const std::string extension = fileExtension(name);
    if (extension.size() > longestName - 1)
        return name.substr(0, longestName);
    return name.substr(0, longestName - extension.size()) + extension;
}

std::string numberedName(const std::string& stem, std::uint64_t n, const std::string& extension)
{
    return stem + " (" + std::to_string(n) + ")" + extension;
}

// Places `source` in `folder` as `name`, or under the first free numbered name. Returns the new path, or the
// error number that stopped it (never EEXIST).
struct Placement {
    std::filesystem::path path;
    int error = 0;
};

Placement placeExclusively(const std::filesystem::path& source, const std::filesystem::path& folder,
                           const std::string& name, const ExclusiveRename& rename)
{
    const std::string extension = fileExtension(name);
    const std::string stem = name.substr(0, name.size() - extension.size());
    std::filesystem::path destination = folder / name;
    int error = rename(source.string(), destination.string());
    // Without an upper bound: a name taken meanwhile by another program is simply skipped.
    for (std::uint64_t n = 2; error == EEXIST; ++n) {
        destination = folder / numberedName(stem, n, extension);
        error = rename(source.string(), destination.string());
    }
    if (error != 0)
        return {{}, error};
    return {destination, 0};
}

std::filesystem::path publishAcrossVolumes(const std::filesystem::path& staged, const std::filesystem::path& folder,
                                           const std::string& name, const FileMarker& marker,
                                           const ExclusiveRename& rename)
{
    const UniqueFd folderFd = openDirectoryPath(folder.string(), FinalLink::follow);
    const std::string temporaryName = std::string(crossVolumeFolderPrefix) + Uuid::random().uppercased();
    makeDirectoryAt(folderFd.get(), temporaryName, privateFolderMode);

    struct RemoveTemporary {
        int folderFd;
        const std::string& name;
        ~RemoveTemporary()
        {
            try {
                removeTreeAt(folderFd, name);
            } catch (const FileError&) {
                // Best effort: the download itself is already settled either way.
            }
        }
    } removeTemporary{folderFd.get(), temporaryName};

    const UniqueFd temporaryFd = openDirectoryAt(folderFd.get(), temporaryName);
    const FileStatus stagedStatus = statAt(AT_FDCWD, staged.string());
    copyFileExclusive(AT_FDCWD, staged.string(), temporaryFd.get(), std::string(stagedFileName),
                      stagedStatus.permissions());
    const std::filesystem::path copy = folder / temporaryName / stagedFileName;

    if (const auto marking = marker.read(staged))
        ensureQuarantine(copy, *marking, marker);

    const Placement placed = placeExclusively(copy, folder, name, rename);
    if (placed.error != 0)
        throw FileError(placed.error, "rename", folder.string());
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    return placed.path;
}

} // namespace

int renameExclusively(const std::string& from, const std::string& to)
{
    try {
        renameExclusiveAt(AT_FDCWD, from, AT_FDCWD, to);
        return 0;
    } catch (const FileError& error) {
        return error.code();
    }
}

std::string fileExtension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1)
        return {};
    return std::string(name.substr(dot));
}

std::string sanitize(const std::optional<std::string_view>& suggested)
{
    std::string_view text = suggested.value_or(std::string_view());
    const std::size_t separator = text.find_last_of("/\\");
    if (separator != std::string_view::npos)
        text = text.substr(separator + 1);
    // From here on the name holds only kept ASCII characters and "_", so the only white space is the space.
    std::string name = replaceUnkept(unicode::nfkc(text));

    while (true) {
        std::optional<std::string> visible = withoutLeadingDotsAndSpaces(name);
        if (!visible)
            return std::string(fallbackName);
        name = shortened(*visible);
        if (name.ends_with(' '))
            continue; // the cut left a space at the end
        return name.empty() ? std::string(fallbackName) : name;
    }
}

std::filesystem::path publish(const std::filesystem::path& staged, const std::optional<std::string_view>& suggested,
                              const std::filesystem::path& folder, const FileMarker& marker,
                              const ExclusiveRename& rename)
{
    const std::string name = sanitize(suggested);
    const Placement placed = placeExclusively(staged, folder, name, rename);
    if (placed.error == 0)
        return placed.path;
    if (placed.error != EXDEV)
        throw FileError(placed.error, "rename", folder.string());
    return publishAcrossVolumes(staged, folder, name, marker, rename);
}

std::string withoutQueryAndFragment(std::string_view url)
{
    return std::string(url.substr(0, url.find_first_of("?#")));
}

void ensureQuarantine(const std::filesystem::path& file, const FileMarking& marking, const FileMarker& marker)
{
    const auto current = marker.read(file);
    if (current && current->hasEntries())
        return;
    // A signed link's query is a secret, and its length must not decide whether the file can be marked.
    marker.write(file, {withoutQueryAndFragment(marking.originUrl), withoutQueryAndFragment(marking.referrerUrl)});
}

} // namespace pellomar::DownloadFile
