#pragma once

// A fresh folder under $TMPDIR (or /tmp) for one test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pellomar::studiotest {

class StudioTempFolder {
public:
    StudioTempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pellomar-studio-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // Resolved, so paths compare equal to what the code under test computes.
        path_ = std::filesystem::canonical(pattern);
    }
    ~StudioTempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    StudioTempFolder(const StudioTempFolder&) = delete;
    StudioTempFolder& operator=(const StudioTempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace pellomar::studiotest
