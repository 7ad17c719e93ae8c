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
    Task<bool> selectInFileManager(std::filesystem::path item) override
    {
        selected.push_back(item);
        co_return selects;
    }
    void openSoundSettings() override { ++soundSettingsOpened; }

    std::vector<std::string> openedURLs;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::filesystem::path> selected;
    int soundSettingsOpened = 0;
    bool selects = true; // false: as if the file manager refused
    bool opens = true; // false: as if no application takes URLs
};

} // namespace pellomar
