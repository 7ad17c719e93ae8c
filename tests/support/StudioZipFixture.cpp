/*
 * Builds ZIP archives in memory for tests, in two ways, and writes bytes to disk. buildStudioZip
 * lays the format out field by field: local records grow in one string and the central directory
 * in a second, which is appended once its offset is known, followed by the end record. put16 and
 * put32 fix the byte order, and crc32 supplies the checksums. writeStudioArchive hands the work to
 * libarchive, which can deflate file data and store links. Failures reported by libarchive or by
 * the file stream are thrown as std::runtime_error.
 */
#include "support/StudioZipFixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace pellomar::studiotest {

namespace {

// Computes the CRC-32 that ZIP uses, one byte at a time through a lookup table. The register
// starts with all bits set and is inverted at the end, so empty data, as in a folder entry, gives
// 0 and "123456789" gives 0xCBF43926.
std::uint32_t crc32(const std::string& bytes)
{
    // Built on the first call and kept for later ones. Entry i is what remains after the eight
    // bits of i are shifted out, lowest bit first, so the table fits only a loop that shifts
    // right.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> values{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            values[i] = c;
        }
        return values;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Appends the low 16 bits, low byte first as ZIP requires: 0x0314 becomes the bytes 14 03. Higher
// bits are dropped silently, so 65536 is written as 0.
void put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

} // namespace

// One entry "a" holding "hi" shows the layout: a local record of 30 + 1 + 2 = 33 bytes, a
// directory record of 46 + 1 = 47 at offset 33, then the 22-byte end record, 102 bytes in all.
std::string buildStudioZip(const std::vector<StudioZipEntry>& entries, const StudioZipLayout& layout)
{
    std::string out;
    std::string directory;
    for (const StudioZipEntry& entry : entries) {
        const std::string& localName = entry.localName ? *entry.localName : entry.name;
        const std::uint32_t crc = crc32(entry.data);
        // Taken before the local signature is appended, because the directory record must point at
        // the start of the local header. The first entry gets 0.
        const auto offset = static_cast<std::uint32_t>(out.size());
        // The Unix mode sits in the upper 16 bits; 0x10 is the MS-DOS folder bit. The central name
        // decides: a trailing slash gives 0x41ED0010, any other name 0x81A40000.
        const std::uint32_t externalAttributes = entry.name.ends_with('/') ? (040755u << 16) | 0x10 : 0100644u << 16;

        out += std::string("PK\3\4", 4);
        put16(out, 20);                  // version needed
        put16(out, 0x0800);              // UTF-8 names
        put16(out, 0);                   // stored
        put16(out, 0);                   // time
        // A DOS date of zero would have month 0 and day 0; 0x21 is 1 January 1980, the earliest
        // valid one.
        put16(out, 0x21);                // date
        put32(out, crc);
        // Stored data is not compressed, so the compressed and the uncompressed size are the same
        // number.
        put32(out, static_cast<std::uint32_t>(entry.data.size()));
        put32(out, static_cast<std::uint32_t>(entry.data.size()));
        put16(out, static_cast<std::uint32_t>(localName.size()));
        put16(out, 0);
        out += localName;
        out += entry.data;

        directory += std::string("PK\1\2", 4);
        put16(directory, 0x0314);        // made by: Unix, 2.0
        put16(directory, 20);
        put16(directory, 0x0800);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(entry.data.size()));
        put32(directory, static_cast<std::uint32_t>(entry.data.size()));
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        put16(directory, 0);             // extra
        put16(directory, 0);             // comment
        put16(directory, 0);             // disk
        put16(directory, 0);             // internal attributes
        put32(directory, externalAttributes);
        put32(directory, offset);
        directory += entry.name;
    }
    // Must be read before the directory is appended, while the size of the output is still the end
    // of the local records.
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    // An override changes only the two counts below. The directory's size and offset stay true, so
    // the wrong count is the one inconsistency it adds.
    const std::uint32_t count = layout.entryCount ? *layout.entryCount : static_cast<std::uint32_t>(entries.size());
    out += std::string("PK\5\6", 4);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directoryOffset);
    put16(out, static_cast<std::uint32_t>(layout.comment.size()));
    out += layout.comment;
    // No length field covers these bytes, so a reader finds them as data beyond the end record.
    out += layout.afterEnd;
    return out;
}

std::string writeStudioArchive(const std::vector<StudioArchiveEntry>& entries)
{
    struct WriterDeleter {
        void operator()(struct archive* writer) const { archive_write_free(writer); }
    };
    std::unique_ptr<struct archive, WriterDeleter> writer(archive_write_new());
    // The memory writer cannot grow this buffer, so an archive over 8 MiB makes a libarchive call
    // fail and the function throw.
    std::string buffer(8 * 1024 * 1024, '\0');
    std::size_t used = 0;
    if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK
        || archive_write_set_options(writer.get(), "zip:compression=deflate") != ARCHIVE_OK
        || archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer.get()));
    for (const StudioArchiveEntry& item : entries) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                  &archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        switch (item.type) {
        case StudioArchiveEntry::Type::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
            break;
        case StudioArchiveEntry::Type::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            break;
        case StudioArchiveEntry::Type::symbolicLink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), item.data.c_str());
            break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer.get()));
        // Only files have a body. A link's data has already gone into the header as its target,
        // and a folder's data is ignored.
        if (item.type == StudioArchiveEntry::Type::file && !item.data.empty()
            && archive_write_data(writer.get(), item.data.data(), item.data.size())
                != static_cast<la_ssize_t>(item.data.size()))
            throw std::runtime_error(archive_error_string(writer.get()));
    }
    // Closing writes the central directory and the end record, so the final value of `used` is
    // known only after this call.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer.get()));
    buffer.resize(used);
    return buffer;
}

// No entry sets a local name, so both headers agree. The name ending in a slash makes
// buildStudioZip mark that entry as a folder.
std::vector<StudioZipEntry> studioExtensionEntries()
{
    return {{"pl_elevations.rb", "require 'pl_elevations/main'\n", std::nullopt},
            {"pl_elevations/", "", std::nullopt},
            {"pl_elevations/main.rb", "module PlElevations; end\n", std::nullopt}};
}

void writeStudioFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write test file");
}

} // namespace pellomar::studiotest
