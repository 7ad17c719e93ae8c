#pragma once

#include "platform/Workspace.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pellomar {

// Records what the application hands to the desktop instead of starting anything.
class FakeWorkspace final : public Workspace {
public:
    bool openURL(const std::string& url) override
    {
        openedURLs.push_back(url);
        return opens;
    }
    void revealInFileManager(const std::filesystem::path& item) override { revealed.push_back(item); }

    std::vector<std::string> openedURLs;
    std::vector<std::filesystem::path> revealed;
    bool opens = true; // false: as if no application takes URLs
};

} // namespace pellomar
