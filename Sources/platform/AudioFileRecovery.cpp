#include "platform/AudioFileRecovery.h"

#include "base/PrivateFiles.h"
#include "platform/FragmentedMp4Header.h"

#include <cerrno>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar::AudioFileRecovery {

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
    FragmentedMp4Header::FileBox box;
    while (FragmentedMp4Header::fileBoxAt(fd, offset, size, box)) {
        if (box.is("ftyp")) {
            if (offset != 0)
                break;
            header = true;
        } else if (!header) {
            break;
        } else if (box.is("moov")) {
            movie = true;
            if (earlyData)
                whole = box.end;
        } else if (box.is("moof")) {
            if (!movie)
                break;
            fragmentOpen = true;
        } else if (box.is("mdat")) {
            if (fragmentOpen)
                whole = box.end;
            else if (movie)
                whole = box.end; // sample data after a whole moov
            else
                earlyData = true;
            fragmentOpen = false;
        } else if (box.is("mfra")) {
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
    if (whole < size || (stated && stated->changed))
        tryFullSync(fd.get()); // the cut is made; a failed flush only leaves it to the system's own write-back
    return {whole < size ? Outcome::trimmed : Outcome::finished, whole};
}

} // namespace pellomar::AudioFileRecovery
