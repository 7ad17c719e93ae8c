#pragma once

#include "base/ApplicationIdentity.h"

#include <filesystem>

namespace pellomar {

// The folder name of this application's own data under the user's data and config folders: its application id.
inline const char* applicationFolderName()
{
    return applicationID();
}

// The user's data folder: $XDG_DATA_HOME when it is absolute (a relative value is invalid and ignored), else
// ~/.local/share. Read on every call, not cached, so a changed environment is seen. With `create` the folder is
// made when missing. Throws std::filesystem::filesystem_error when there is no home folder.
std::filesystem::path userDataDirectory(bool create);

} // namespace pellomar
