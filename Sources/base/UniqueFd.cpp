/*
 * Moves one descriptor between owners and closes it once, with release marking the old owner empty
 * as -1.
 */
#include "base/UniqueFd.h"

#include "base/FileError.h"

#include <cerrno>
#include <unistd.h>

namespace pellomar {

UniqueFd::~UniqueFd()
{
    reset();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

void UniqueFd::close()
{
    // Giving up the descriptor first keeps the destructor from closing it again when this throws.
    const int fd = release();
    if (fd < 0)
        return;
    if (::close(fd) != 0 && errno != EINTR)
        throw FileError(errno, "close");
}

} // namespace pellomar
