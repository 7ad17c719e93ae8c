#pragma once

namespace pellomar {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd();

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    int release() noexcept;
    // Closes the current descriptor (ignoring errors) and takes fd.
    void reset(int fd = -1) noexcept;
    // Closes and reports a failure as FileError: a failed close of a written file can mean lost data.
    // EINTR counts as closed (Linux releases the descriptor either way).
    void close();

private:
    int fd_ = -1;
};

} // namespace pellomar
