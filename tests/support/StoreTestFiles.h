#pragma once

// Small helpers for the tests of the recordings store and the take store, which work on real files.

#include "base/Json.h"
#include "support/TemporaryFolder.h"
#include "vocabulary/CallRecorderRecords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {

namespace fs = std::filesystem;

inline constexpr uid_t foreignUser = 65534;

inline bool runningAsRoot()
{
    return ::geteuid() == 0;
}

inline void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0600)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path.string());
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of `size` bytes that takes no room on disk.
inline void writeSparseFile(const fs::path& path, std::uint64_t size, mode_t mode = 0600)
{
    writeFile(path, "", mode);
    fs::resize_file(path, size);
}

inline mode_t modeOf(const fs::path& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

inline bool present(const fs::path& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Sets an entry's modification time (not following a link).
inline void setModified(const fs::path& path, std::chrono::system_clock::time_point when)
{
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec times[2] = {
        {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())},
        {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())},
    };
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

// The recorder failure a call throws, or none when it succeeds. Any other exception fails the test.
template <class Call>
std::optional<CallRecorderRecords::Failure::Kind> failureOf(Call&& call)
{
    try {
        call();
    } catch (const CallRecorderRecords::Failure& failure) {
        return failure.kind();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        return std::nullopt;
    }
    return std::nullopt;
}

inline constexpr auto storageUnavailable = CallRecorderRecords::Failure::Kind::storageUnavailable;
inline constexpr auto recordingNotFound = CallRecorderRecords::Failure::Kind::recordingNotFound;

} // namespace pellomar
