#pragma once

// What became of a take sent from the call-prompt panel; the panel picks its message from it.

#include <cstdint>
#include <ostream>

namespace pellomar {

enum class CallPromptDelivery : std::uint8_t {
    sent,            // confirmed, and nothing of the take is left to send
    partlySent,      // confirmed; the background continuation sends the rest
    partlyNeedsSend, // confirmed; the rest is handed back to the page
    unsent,          // nothing was confirmed: the take waits in the page's list of unsent takes
    alreadyHandled,  // the take was no longer stored
    ownerChanged,    // another user is signed in now, or the bridge is signing out
};

inline std::ostream& operator<<(std::ostream& out, CallPromptDelivery delivery)
{
    static constexpr const char* names[] = {"sent", "partlySent", "partlyNeedsSend", "unsent", "alreadyHandled",
                                            "ownerChanged"};
    return out << names[static_cast<std::size_t>(delivery)];
}

} // namespace pellomar
