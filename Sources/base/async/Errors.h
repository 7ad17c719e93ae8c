#pragma once

#include <glib.h>

#include <exception>
#include <stdexcept>

namespace pellomar {

// Thrown where a task notices its CancellationToken was cancelled; a spawned task ending with it is not a failure.
class CancelledError : public std::exception {
public:
    const char* what() const noexcept override;
};

// Thrown where a wait with a time limit (WaitLimits) ended at the limit.
class TimedOutError : public std::exception {
public:
    const char* what() const noexcept override;
};

// A GError turned into an exception: its domain, code and message survive for callers that match on them.
class GLibError : public std::runtime_error {
public:
    explicit GLibError(const GError& error);

    GQuark domain() const { return domain_; }
    int code() const { return code_; }
    // Like g_error_matches: is this the error `code` of `domain`?
    bool matches(GQuark domain, int code) const { return domain_ == domain && code_ == code; }

private:
    GQuark domain_;
    int code_;
};

// Frees `error` and throws it: CancelledError for G_IO_ERROR_CANCELLED, GLibError otherwise.
[[noreturn]] void throwGError(GError* error);

} // namespace pellomar
