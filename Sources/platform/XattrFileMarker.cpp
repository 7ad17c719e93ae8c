#include "platform/XattrFileMarker.h"

#include "base/FileError.h"
#include "base/Log.h"

#include <cerrno>
#include <sys/xattr.h>

namespace pellomar {
namespace {

const Log markerLog{"FileMarker"};

// Larger values are not a marking of ours; refusing them keeps a hostile attribute from costing memory.
constexpr std::size_t maxValueBytes = 64 * 1024;

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }
// The file system keeps attributes, but not one of this size (ext4 stops at about one block).
bool tooLarge(int error) { return error == ENOSPC || error == E2BIG || error == ERANGE; }

// The attribute's value; none when it is not set or the file system has no extended attributes (then
// `unsupportedHere` is set).
std::optional<std::string> readAttribute(const std::filesystem::path& file, const char* name, bool& unsupportedHere)
{
    std::string value(256, '\0');
    while (true) {
        const ssize_t size = ::lgetxattr(file.c_str(), name, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            return value;
        }
        const int error = errno;
        if (error == ENODATA)
            return std::nullopt;
        if (unsupported(error)) {
            unsupportedHere = true;
            return std::nullopt;
        }
        if (error != ERANGE)
            throw FileError(error, "getxattr", file.string());
        // The buffer was too small: ask for the size, which may change again before the next read.
        const ssize_t needed = ::lgetxattr(file.c_str(), name, nullptr, 0);
        if (needed < 0)
            throw FileError(errno, "getxattr", file.string());
        if (static_cast<std::size_t>(needed) > maxValueBytes)
            throw FileError(E2BIG, "getxattr", file.string());
        value.assign(static_cast<std::size_t>(needed) + 1, '\0');
    }
}

} // namespace

std::optional<FileMarking> XattrFileMarker::read(const std::filesystem::path& file) const
{
    bool unsupportedHere = false;
    auto origin = readAttribute(file, originAttribute, unsupportedHere);
    if (unsupportedHere) {
        markerLog.notice("No extended attributes on the file system of {}: read as unmarked", Log::Private(file));
        return std::nullopt;
    }
    auto referrer = readAttribute(file, referrerAttribute, unsupportedHere);
    if (!origin && !referrer)
        return std::nullopt;
    return FileMarking{origin.value_or(""), referrer.value_or("")};
}

void XattrFileMarker::write(const std::filesystem::path& file, const FileMarking& marking) const
{
    for (const auto& [name, value] : {std::pair{originAttribute, &marking.originUrl},
                                      std::pair{referrerAttribute, &marking.referrerUrl}}) {
        if (value->empty())
            continue;
        if (::lsetxattr(file.c_str(), name, value->data(), value->size(), 0) == 0)
            continue;
        const int error = errno;
        if (tooLarge(error)) {
            markerLog.notice("The marking does not fit the file system of {}: left unmarked", Log::Private(file));
            return;
        }
        if (!unsupported(error))
            throw FileError(error, "setxattr", file.string());
        markerLog.notice("No extended attributes on the file system of {}: left unmarked", Log::Private(file));
        return;
    }
}

} // namespace pellomar
