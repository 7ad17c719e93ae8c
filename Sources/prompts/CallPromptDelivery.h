#pragma once

namespace pellomar {

// How a take stopped from the prompt panel was delivered to its project.
enum class CallPromptDelivery {
    sent,            // confirmed; nothing of the take is left to send
    partlySent,      // confirmed; the background loop sends the rest
    partlyNeedsSend, // confirmed; the rest is handed back to the page
    unsent,          // nothing confirmed; the take waits in the page's unsent list
    alreadyHandled,  // the take is no longer stored
    ownerChanged,    // another user (or nobody) is signed in now
};

} // namespace pellomar
