#pragma once

// Extension archives built by the tests themselves: a minimal ZIP writer that can also produce malformed
// archives (names that differ between the central and local headers, long comments, bytes after the end, any
// entry count), and libarchive's own writer for deflated entries and link entries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellomar::studiotest {

struct StudioZipEntry {
    std::string name;
    std::string data;
    std::optional<std::string> localName; // the local header's name when it should differ from `name`
};

struct StudioZipLayout {
    std::string comment;        // the end record's comment (its length field is the comment's size)
    std::string afterEnd;       // bytes appended after the end record and its comment
    std::optional<std::uint16_t> entryCount; // the end record's counts, when they should not match
};

// Stored (uncompressed) entries, with correct CRCs.
std::string buildStudioZip(const std::vector<StudioZipEntry>& entries, const StudioZipLayout& layout = {});

struct StudioArchiveEntry {
    enum class Type { file, folder, symbolicLink };
    std::string name;
    std::string data; // file contents, or the link's target
    Type type = Type::file;
};

// Deflated where it helps, through libarchive's ZIP writer.
std::string writeStudioArchive(const std::vector<StudioArchiveEntry>& entries);

// The smallest archive the installer accepts: the script plus one file in the folder.
std::vector<StudioZipEntry> studioExtensionEntries();

void writeStudioFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace pellomar::studiotest
