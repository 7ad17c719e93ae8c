#pragma once

// Turns a finished download into a file in the user's Downloads folder: a safe local name made from whatever
// the server suggested, a move into the folder that never replaces an existing file, and the marking that says
// where the file came from.

#include "platform/FileMarker.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellomar::DownloadFile {

inline constexpr std::string_view fallbackName = "download";
inline constexpr std::size_t longestName = 100;
inline constexpr std::string_view extensionOnlyPrefix = "file.";
// The name of the downloading file inside its staging folder.
inline constexpr std::string_view stagedFileName = "partial";
// Prefix of the folder that a copy across file systems passes through inside the destination folder.
inline constexpr std::string_view crossVolumeFolderPrefix = ".pellomar-download-";

// Moves `from` to `to` only when `to` does not exist. Returns 0 or the system error number (EEXIST when the
// destination exists, EXDEV when the two are on different file systems).
using ExclusiveRename = std::function<int(const std::string& from, const std::string& to)>;

// The default ExclusiveRename: renameat2 with RENAME_NOREPLACE.
int renameExclusively(const std::string& from, const std::string& to);

// A file name of at most 100 ASCII characters (letters, digits, space, ".", "-", "_"), never empty, never
// hidden, made from the last path component of the suggestion.
std::string sanitize(const std::optional<std::string_view>& suggested);

// From the last "." to the end ("archive.tar.gz" gives ".gz"); empty without a dot or with the dot first or last.
std::string fileExtension(std::string_view name);

// Moves the staged file into `folder` under the sanitised name, or under "stem (n).ext" for the first n from 2
// that is free, and returns the new path. Across file systems the file is copied through a private folder in
// `folder` that is always removed again, and carries over the staged file's marking. Throws FileError; on failure
// the staged file stays where it was and nothing is left in `folder`.
std::filesystem::path publish(const std::filesystem::path& staged, const std::optional<std::string_view>& suggested,
                              const std::filesystem::path& folder, const FileMarker& marker,
                              const ExclusiveRename& rename = renameExclusively);

// Marks the file with `marking` (normally the download's URL and the page it was started from), each URL without
// its query and fragment, unless it already carries a marking with an entry. Throws FileError when the marking
// cannot be read or written.
// The URL up to its query or fragment, whichever comes first.
std::string withoutQueryAndFragment(std::string_view url);

void ensureQuarantine(const std::filesystem::path& file, const FileMarking& marking, const FileMarker& marker);

} // namespace pellomar::DownloadFile
