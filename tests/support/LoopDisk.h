#pragma once

// A file system of a test's own: an image on a loop device, made and mounted with the system's tools (which takes
// root). A copy of the image while it is mounted is what the disk held at that moment (a power cut): the loop
// device writes into the image only what the file system has written to its disk. fsfreeze stalls it.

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

// An empty file system of `type` ("ext4", "xfs", "btrfs") of `bytes` in `image`; false when mkfs cannot make one
// here (its tools missing, or the size too small for it).
inline bool makeImage(const std::filesystem::path& image, std::uintmax_t bytes, const std::string& type)
{
    std::ofstream(image).close();
    std::filesystem::resize_file(image, bytes);
    return runsQuietly("mkfs." + type + " -q " + (type == "ext4" ? "-F" : "-f") + " '" + image.string() + "'");
}

inline bool makeExt4Image(const std::filesystem::path& image, std::uintmax_t bytes)
{
    return makeImage(image, bytes, "ext4");
}

// Mounts `image` on a loop device of its own at `at` (made if missing); false when this machine cannot. An xfs
// copy of a mounted image needs "loop,nouuid".
inline bool mountLoop(const std::filesystem::path& image, const std::filesystem::path& at,
                      const std::string& options = "loop")
{
    std::filesystem::create_directories(at);
    return runsQuietly("mount -o " + options + " '" + image.string() + "' '" + at.string() + "'");
}

// The image as the disk holds it now: a power cut at this moment.
inline bool copyImage(const std::filesystem::path& image, const std::filesystem::path& copy)
{
    return runsQuietly("cp --sparse=always '" + image.string() + "' '" + copy.string() + "'");
}

// Holds a mounted file system frozen until it is thawed or destroyed: every write to it waits meanwhile, as on a
// stalled disk.
class FrozenFileSystem {
public:
    explicit FrozenFileSystem(std::filesystem::path mount)
        : mount_(std::move(mount)), frozen_(runsQuietly("fsfreeze -f '" + mount_.string() + "'"))
    {
    }
    ~FrozenFileSystem() { thaw(); }
    FrozenFileSystem(const FrozenFileSystem&) = delete;
    FrozenFileSystem& operator=(const FrozenFileSystem&) = delete;

    bool frozen() const noexcept { return frozen_; }
    void thaw()
    {
        if (frozen_)
            frozen_ = !runsQuietly("fsfreeze -u '" + mount_.string() + "'");
    }

private:
    std::filesystem::path mount_;
    bool frozen_;
};

// Unmounts `at`, lazily when something still holds it.
inline void unmountLoop(const std::filesystem::path& at)
{
    if (::umount2(at.c_str(), 0) != 0)
        ::umount2(at.c_str(), MNT_DETACH);
}

} // namespace pellomar
