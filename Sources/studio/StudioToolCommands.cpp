#include "studio/StudioToolCommands.h"

#include <glib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar::ToolsBridgePolicy {

namespace fs = std::filesystem;

ApplicationsFolders ApplicationsFolders::forHome(const fs::path& home)
{
    // Links in the home's own path are how the system lays out homes (/home -> /var/home), so only what lies
    // below the home is held to the no-link rule.
    std::error_code error;
    fs::path real = fs::weakly_canonical(home, error);
    if (error || real.empty())
        real = home;
    return {"/Applications", real / "Applications"};
}

std::optional<fs::path> elevationsLaunchSpec(const fs::path& applicationsDir, const ApplicationsFolders& folders)
{
    const fs::path dir = applicationsDir.lexically_normal();
    if (dir != folders.system.lexically_normal() && dir != folders.user.lexically_normal())
        return std::nullopt;
    const fs::path candidate = dir / elevationsToolName;
    std::error_code error;
    const fs::path resolved = fs::canonical(candidate, error);
    if (error || resolved != candidate)
        return std::nullopt;
    return candidate;
}

bool isApplication(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    std::array<unsigned char, 11> head{};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const bool read = regular && ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
    ::close(fd);
    if (!read || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const bool elf = head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    const bool appImage = head[8] == 'A' && head[9] == 'I' && (head[10] == 1 || head[10] == 2);
    return elf && appImage;
}

} // namespace pellomar::ToolsBridgePolicy

namespace pellomar::StudioTools {

namespace fs = std::filesystem;

std::optional<fs::path> prepareToolsFolder(const fs::path& dataHome)
{
    fs::create_directories(dataHome);
    fs::path folder = fs::canonical(dataHome);
    // Every level is looked at before anything is made, so a link refuses the whole path and leaves no trace.
    fs::path level = folder;
    for (std::string_view component : toolsFolderComponents) {
        level /= component;
        const fs::file_status status = fs::symlink_status(level);
        if (fs::is_symlink(status))
            return std::nullopt;
        if (!fs::exists(status))
            break;
    }
    for (std::string_view component : toolsFolderComponents) {
        folder /= component;
        fs::create_directory(folder);
        if (fs::is_symlink(fs::symlink_status(folder)))
            return std::nullopt; // made a link between the look and the creation
    }
    return folder;
}

bool launchDetached(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return false;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn executes the file itself and reports a file the kernel refuses (ENOEXEC included) as an
    // error; unlike GLib's spawn it never hands such a file to /bin/sh.
    pid_t pid = 0;
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return false;
    // The main loop reaps the tool when it ends, so it never lingers as a zombie of ours.
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return true;
}

LaunchOutcome launchElevations(const ToolsBridgePolicy::ApplicationsFolders& folders, const Launcher& launch)
{
    for (const fs::path& dir : {folders.system, folders.user}) {
        const auto candidate = ToolsBridgePolicy::elevationsLaunchSpec(dir, folders);
        if (!candidate || !ToolsBridgePolicy::isApplication(*candidate))
            continue;
        return launch({candidate->string()}) ? LaunchOutcome::launched : LaunchOutcome::cannotLaunch;
    }
    return LaunchOutcome::missing;
}

} // namespace pellomar::StudioTools
