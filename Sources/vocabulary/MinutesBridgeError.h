#pragma once

// The error of the Minutes operations; its raw value is the error text the page receives.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace pellomar {

class MinutesBridgeError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        invalid,   // "invalid_request": malformed, not a Minutes request, or no take was made
        busy,      // "busy": conflicts with a sign-out, another start, or work on the same take
        signedOut, // "bridge_changed": a Minutes action that ended by cancellation
        auth,      // "auth_required": no signed-in owner for the take, or another owner's take
    };

    explicit MinutesBridgeError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    std::string_view rawValue() const noexcept { return rawValue(kind_); }
    // The raw value.
    const char* what() const noexcept override;

    static std::string_view rawValue(Kind kind) noexcept;
    // Exactly one of the four raw values, compared case-sensitively.
    static std::optional<MinutesBridgeError> fromRawValue(std::string_view raw) noexcept;

    friend bool operator==(const MinutesBridgeError& a, const MinutesBridgeError& b) noexcept
    {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

} // namespace pellomar

template <>
struct std::hash<pellomar::MinutesBridgeError> {
    std::size_t operator()(const pellomar::MinutesBridgeError& error) const noexcept
    {
        return std::hash<std::string_view>()(error.rawValue());
    }
};
