/*
 * Resolves the user's data folder from the environment, falling back to the password database, and
 * creates it on request.
 */
#include "base/UserFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace pellomar {

namespace fs = std::filesystem;

fs::path userDataDirectory(bool create)
{
    fs::path folder;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/') { // a relative value is invalid and ignored
        folder = dataHome;
    } else {
        std::string home;
        // An unset, empty or relative HOME leads to the effective user's password entry instead.
        if (const char* value = std::getenv("HOME"); value && *value == '/') {
            home = value;
        } else {
            struct passwd entry;
            struct passwd* found = nullptr;
            // The entry's strings live in this buffer, so pw_dir must be copied into home before
            // the block ends.
            std::string buffer(16'384, '\0');
            if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
                && found->pw_dir && *found->pw_dir == '/')
                home = found->pw_dir;
        }
        if (home.empty())
            throw fs::filesystem_error("no home folder for the user's data", std::make_error_code(std::errc::no_such_file_or_directory));
        // HOME=/home/u gives /home/u/.local/share.
        folder = fs::path(home) / ".local" / "share";
    }
    if (create)
        fs::create_directories(folder);
    return folder;
}

} // namespace pellomar
