#pragma once

// A fresh folder (mode 0700) for one test or benchmark, removed with everything in it afterwards, whatever
// modes the test left on the folders inside. Header-only, so benchmarks can include it by relative path.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pellomar {

class TemporaryFolder {
public:
    // $TMPDIR, or /tmp when it is unset or empty.
    static std::filesystem::path defaultParent()
    {
        const char* tmp = std::getenv("TMPDIR");
        return tmp && *tmp ? tmp : "/tmp";
    }

    // A folder named "<prefix>-XXXXXX" in `parent`. Its path is resolved, so it compares equal to the paths
    // that the code under test computes.
    explicit TemporaryFolder(std::string_view prefix = "pellomar-test",
                             const std::filesystem::path& parent = defaultParent())
    {
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = std::filesystem::canonical(pattern);
    }

    ~TemporaryFolder()
    {
        namespace fs = std::filesystem;
        std::error_code ignored;
        // A folder left without write or search permission would otherwise keep its entries.
        for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(path_, ignored);
    }

    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

} // namespace pellomar
