#pragma once

#include <string>
#include <vector>

namespace pellomar {

// One detected call application.
struct CallActivity {
    std::string bundleID;       // a key of CallAppTable::names(), or "legacy-call" for a nameless estimate
    std::string localizedName;  // shown to the user
    bool microphoneInUse = false;
    bool isLegacyEstimate = false;

    // The key under which the prompts follow a call: every estimate shares "legacy-call".
    const std::string& detectionID() const;

    friend bool operator==(const CallActivity&, const CallActivity&) = default;
};

// One sample of the call detector.
struct CallActivitySnapshot {
    double uptime = 0;                   // seconds of system uptime when the sample began
    std::vector<CallActivity> activities; // at most one per bundle id, ascending by bundle id
    bool isReliable = true;              // false when the sample failed; activities are then empty

    friend bool operator==(const CallActivitySnapshot&, const CallActivitySnapshot&) = default;
};

} // namespace pellomar
