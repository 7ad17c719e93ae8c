#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellomar {

// Where a downloaded file came from, kept with the file so that other programs can tell it came off the web.
struct FileMarking {
    std::string originUrl;   // the URL the bytes were downloaded from
    std::string referrerUrl; // the page that led to the download
    bool hasEntries() const { return !originUrl.empty() || !referrerUrl.empty(); }
    bool operator==(const FileMarking&) const = default;
};

// Reads and writes the download marking of a file. Links are never followed.
class FileMarker {
public:
    virtual ~FileMarker() = default;

    // The file's marking, with empty text for a part that is set but empty; none when the file carries no marking
    // at all. Throws FileError when the marking cannot be read.
    virtual std::optional<FileMarking> read(const std::filesystem::path& file) const = 0;
    // Sets the non-empty parts of the marking. Throws FileError when they cannot be written.
    virtual void write(const std::filesystem::path& file, const FileMarking& marking) const = 0;
};

} // namespace pellomar
