#pragma once

// The desktop's notifications for this application. Whether the application may post is asked once and then
// stays for the process. Main thread only.

#include "base/async/Task.h"

#include <functional>
#include <optional>
#include <string>

namespace pellomar {

class Notifier {
public:
    enum class Authorization { notDetermined, denied, authorized };

    struct Content {
        std::string title;
        std::string body;               // plain text
        std::optional<std::string> url; // the payload a click hands back; none for none
    };

    virtual ~Notifier() = default;

    virtual Authorization authorization() const = 0;
    // Asks, when not determined yet, and returns whether posting is allowed. Throws when the question fails.
    virtual Task<bool> requestAuthorization() = 0;
    // Posts at once under `identifier`. Throws when it cannot be handed over.
    virtual Task<void> add(std::string identifier, Content content) = 0;

    // A click on a posted notification, with its payload (none when it carried none).
    std::function<void(const std::optional<std::string>& url)> onClick;
};

} // namespace pellomar
