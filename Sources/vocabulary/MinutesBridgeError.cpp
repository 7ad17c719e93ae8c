/*
 * Translates error kinds to the fixed texts the page receives and back, through one table indexed
 * by the kind's number.
 */
#include "vocabulary/MinutesBridgeError.h"

#include <array>

namespace pellomar {
namespace {

// Same order as Kind: busy is 1, so it finds "busy". Reordering one side alone changes what the
// page reads.
constexpr std::array<const char*, 4> rawValues{"invalid_request", "busy", "bridge_changed", "auth_required"};

} // namespace

const char* MinutesBridgeError::what() const noexcept
{
    return rawValues[static_cast<std::size_t>(kind_)];
}

std::string_view MinutesBridgeError::rawValue(Kind kind) noexcept
{
    return rawValues[static_cast<std::size_t>(kind)];
}

std::optional<MinutesBridgeError> MinutesBridgeError::fromRawValue(std::string_view raw) noexcept
{
    for (std::size_t i = 0; i < rawValues.size(); ++i) {
        if (raw == rawValues[i])
            return MinutesBridgeError(static_cast<Kind>(i));
    }
    return std::nullopt;
}

} // namespace pellomar
