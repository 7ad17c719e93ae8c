#pragma once

#include <filesystem>

namespace pellomar {

// The user's data folder: $XDG_DATA_HOME when it is absolute (a relative value is invalid and ignored), else
// ~/.local/share. Read on every call, not cached, so a changed environment is seen. With `create` the folder is
// made when missing. Throws std::filesystem::filesystem_error when there is no home folder.
std::filesystem::path userDataDirectory(bool create);

} // namespace pellomar
