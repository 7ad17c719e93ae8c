/*
 * Carries a system error number as an exception and sorts it into the cases callers branch on.
 */
#include "base/FileError.h"

#include <cerrno>
#include <system_error>

namespace pellomar {

// The base class is built first, so the message reads operation before the member initialiser
// moves it away.
FileError::FileError(int errorNumber, std::string operation, std::string path)
    : std::runtime_error(operation + ": " + std::system_category().message(errorNumber))
    , code_(errorNumber)
    , operation_(std::move(operation))
    , path_(std::move(path))
{
}

bool FileError::destinationExists() const noexcept
{
    return code_ == EEXIST;
}

bool FileError::notFound() const noexcept
{
    return code_ == ENOENT;
}

bool FileError::linksUnsupported() const noexcept
{
    return code_ == EPERM || code_ == EXDEV || code_ == ENOTSUP || code_ == EOPNOTSUPP || code_ == EMLINK;
}

} // namespace pellomar
