#include "platform/AudioFileRecovery.h"

#include "base/PrivateFiles.h"
#include "platform/FragmentedMp4Header.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar::AudioFileRecovery {
namespace {

struct Box {
    std::int64_t end = 0;
    std::string_view type;
    std::array<char, 4> typeBytes{};
};

std::uint64_t bigEndian(const unsigned char* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// The top-level box at `offset`, or false when its header or its body runs past `size` (a torn box).
bool readBox(int fd, std::int64_t offset, std::int64_t size, Box& box)
{
    if (size - offset < 8)
        return false;
    unsigned char header[16];
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(16, size - offset));
    ssize_t count;
    do {
        count = ::pread(fd, header, wanted, offset);
    } while (count < 0 && errno == EINTR);
    if (count < 8)
        return false;
    std::uint64_t length = bigEndian(header, 4);
    if (length == 1) { // a 64-bit size follows the type
        if (count < 16)
            return false;
        length = bigEndian(header + 8, 8);
        if (length < 16)
            return false;
    } else if (length < 8) {
        return false; // 0 ("to the end of the file") is never whole while a writer may still have been adding
    }
    if (length > static_cast<std::uint64_t>(size - offset))
        return false;
    std::memcpy(box.typeBytes.data(), header + 4, 4);
    box.type = std::string_view(box.typeBytes.data(), 4);
    box.end = offset + static_cast<std::int64_t>(length);
    return true;
}

} // namespace

std::int64_t wholeLength(int fd) noexcept
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    const std::int64_t size = st.st_size;
    std::int64_t offset = 0;
    std::int64_t whole = 0;
    bool header = false;
    bool movie = false;       // a whole moov
    bool fragmentOpen = false; // a whole moof waits for its mdat
    bool earlyData = false;   // an mdat before the moov: a file written in one piece
    Box box;
    while (readBox(fd, offset, size, box)) {
        if (box.type == "ftyp") {
            if (offset != 0)
                break;
            header = true;
        } else if (!header) {
            break;
        } else if (box.type == "moov") {
            movie = true;
            if (earlyData)
                whole = box.end;
        } else if (box.type == "moof") {
            if (!movie)
                break;
            fragmentOpen = true;
        } else if (box.type == "mdat") {
            if (fragmentOpen)
                whole = box.end;
            else if (movie)
                whole = box.end; // sample data after a whole moov
            else
                earlyData = true;
            fragmentOpen = false;
        } else if (box.type == "mfra") {
            if (whole > 0)
                whole = box.end;
        }
        offset = box.end;
    }
    return header && movie ? whole : 0;
}

Result recover(const std::filesystem::path& file) noexcept
{
    UniqueFd fd;
    try {
        fd = openFileAt(AT_FDCWD, file.string(), O_RDWR | O_NONBLOCK);
        checkRegularFile(fd.get());
    } catch (...) {
        return {};
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return {errno == EWOULDBLOCK ? Outcome::inUse : Outcome::unusable, 0};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return {};
    const std::int64_t size = st.st_size;
    const std::int64_t whole = wholeLength(fd.get());
    if (whole == 0)
        return {Outcome::noAudio, size};
    if (whole < size) {
        int cut;
        do {
            cut = ::ftruncate(fd.get(), whole);
        } while (cut != 0 && errno == EINTR);
        if (cut != 0)
            return {Outcome::unusable, size};
    }
    // The header states the length that is left (a file that was never closed says nothing of it yet).
    const std::optional<FragmentedMp4Header::Length> stated = FragmentedMp4Header::writeDurations(fd.get(), whole);
    if (whole < size || (stated && stated->changed)) {
        try {
            fullSync(fd.get());
        } catch (const FileError&) {
            // The cut is made; a failed flush only leaves it to the system's own write-back.
        }
    }
    return {whole < size ? Outcome::trimmed : Outcome::finished, whole};
}

} // namespace pellomar::AudioFileRecovery
