#pragma once

#include "platform/Workspace.h"

#include <functional>

namespace pellomar {

// Workspace on the freedesktop desktop: GIO's default handlers for URLs, the file manager's
// org.freedesktop.FileManager1.ShowItems on the session bus for reveals, and the desktop's settings program.
class DesktopWorkspace final : public Workspace {
public:
    // Starts the default handler of a URI; false when there is none or it cannot be started.
    using Launcher = std::function<bool(const std::string& uri)>;

    static constexpr const char* fileManagerName = "org.freedesktop.FileManager1";
    static constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";
    static constexpr const char* settingsProgram = "gnome-control-center";

    // launcher: defaults to GIO's g_app_info_launch_default_for_uri.
    explicit DesktopWorkspace(Launcher launcher = {});

    bool openURL(const std::string& url) override;
    // Asynchronous: the call to the file manager runs on the main context, and the folder is opened when the
    // call fails (no file manager on the bus, or it refused).
    void revealInFileManager(const std::filesystem::path& item) override;
    // org.freedesktop.FileManager1.ShowItems with an empty startup id; false without a session bus, without a
    // file manager on it, or when it answers with an error.
    Task<bool> selectInFileManager(std::filesystem::path item) override;
    // settingsProgram with the argument "sound", found on PATH; nothing when the program is not there.
    void openSoundSettings() override;

private:
    Launcher launcher_;
};

} // namespace pellomar
