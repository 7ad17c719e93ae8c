#pragma once

#include <exception>
#include <string_view>

namespace pellomar {

// Why a start from the prompt panel did not record, as the panel tells it.
class CallPromptFailure {
public:
    enum class Kind { auth, microphone, busy, other };

    explicit CallPromptFailure(Kind kind) : kind_(kind) {}
    // From what the start threw: sign-in, microphone and busy errors by their kind, anything else as other.
    explicit CallPromptFailure(const std::exception_ptr& error);

    Kind kind() const { return kind_; }
    // The one-line text of the panel.
    std::string_view line() const;

    friend bool operator==(const CallPromptFailure&, const CallPromptFailure&) = default;

private:
    Kind kind_;
};

} // namespace pellomar
