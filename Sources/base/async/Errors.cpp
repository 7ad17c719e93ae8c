/*
 * Turns a GError handed over by the caller into a C++ exception, with cancellation kept apart as
 * its own type.
 */
#include "base/async/Errors.h"

#include <gio/gio.h>

namespace pellomar {

const char* CancelledError::what() const noexcept
{
    return "The operation was cancelled.";
}

const char* TimedOutError::what() const noexcept
{
    return "The operation timed out.";
}

// A null message becomes empty text, as std::runtime_error cannot be built from null.
GLibError::GLibError(const GError& error)
    : std::runtime_error(error.message ? error.message : "")
    , domain_(error.domain)
    , code_(error.code)
{
}

void throwGError(GError* error)
{
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (cancelled) {
        g_error_free(error);
        throw CancelledError();
    }
    // Copies the message, domain and code first, since the free below releases them.
    GLibError failure(*error);
    g_error_free(error);
    throw failure;
}

} // namespace pellomar
