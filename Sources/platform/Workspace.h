#pragma once

#include "base/async/Task.h"

#include <filesystem>
#include <string>

namespace pellomar {

// The desktop's handlers for things the application does not show itself: URLs that belong to another program,
// files the user should see in the file manager, and the desktop's own settings.
class Workspace {
public:
    virtual ~Workspace() = default;

    // Hands the URL to the user's default application for its scheme (the default browser for https, the mail
    // program for mailto). False when no application could be started for it.
    virtual bool openURL(const std::string& url) = 0;
    // Shows the file or folder selected in the file manager; where no file manager takes the request, opens the
    // folder that holds it.
    virtual void revealInFileManager(const std::filesystem::path& item) = 0;
    // Asks the file manager to show the item selected and says whether it took the request; nothing else is
    // tried when it does not.
    virtual Task<bool> selectInFileManager(std::filesystem::path item) = 0;
    // Opens the desktop's sound settings where the desktop has them; otherwise nothing.
    virtual void openSoundSettings() = 0;
};

} // namespace pellomar
