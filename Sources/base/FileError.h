#pragma once

#include <stdexcept>
#include <string>

namespace pellomar {

// A failed file-system call, or a refused check of what a call found.
// what() is "<operation>: <system message>" and never holds a path: paths are user data and go to the log
// only as private values, through path().
class FileError : public std::runtime_error {
public:
    FileError(int errorNumber, std::string operation, std::string path = {});

    // The system error number. Failed checks use: ENOTDIR (not a folder), EINVAL (not a regular file),
    // EPERM (another owner), EACCES (wrong mode), EMLINK (more than one link), EXDEV (another file system).
    int code() const noexcept { return code_; }
    const std::string& operation() const noexcept { return operation_; }
    // The path or name the call was given (relative to a folder descriptor where the call took one). Private.
    const std::string& path() const noexcept { return path_; }

    // The name is taken: an exclusive create, mkdir, rename or link met an existing entry (EEXIST).
    bool destinationExists() const noexcept;
    // No such entry (ENOENT).
    bool notFound() const noexcept;
    // The file system refused a hard link as such (EPERM, EXDEV, ENOTSUP, EMLINK): a caller may place the
    // file with an exclusive rename instead.
    bool linksUnsupported() const noexcept;

private:
    int code_;
    std::string operation_;
    std::string path_;
};

} // namespace pellomar
