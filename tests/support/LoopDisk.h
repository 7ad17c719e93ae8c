#pragma once

// A file system of a test's own: an ext4 image on a loop device, made and mounted with the system's tools (which
// takes root).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/mount.h>

namespace pellomar {

// Runs a command of the system's, its output dropped; true when it exits with 0.
inline bool runsQuietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// An empty ext4 file system of `bytes` in `image`; false when mkfs.ext4 cannot make one here.
inline bool makeExt4Image(const std::filesystem::path& image, std::uintmax_t bytes)
{
    std::ofstream(image).close();
    std::filesystem::resize_file(image, bytes);
    return runsQuietly("mkfs.ext4 -q -F '" + image.string() + "'");
}

// Mounts `image` on a loop device of its own at `at` (made if missing); false when this machine cannot.
inline bool mountLoop(const std::filesystem::path& image, const std::filesystem::path& at)
{
    std::filesystem::create_directories(at);
    return runsQuietly("mount -o loop '" + image.string() + "' '" + at.string() + "'");
}

// Unmounts `at`, lazily when something still holds it.
inline void unmountLoop(const std::filesystem::path& at)
{
    if (::umount2(at.c_str(), 0) != 0)
        ::umount2(at.c_str(), MNT_DETACH);
}

} // namespace pellomar
