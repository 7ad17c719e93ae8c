#pragma once

// The application's badge: a short label on its launcher icon, where the desktop shows one. Main thread only.

#include <functional>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace pellomar {

class DockBadge {
public:
    virtual ~DockBadge() = default;
    // Shows `label`, or clears the badge for none.
    virtual void setLabel(const std::optional<std::string>& label) = 0;
};

// Docks and panels that follow com.canonical.Unity.LauncherEntry show a count on the launcher icon: a label of
// digits (with or without a trailing "+", as in "99+") shows its number there, any other label clears the
// count. The full label also goes to `onLabel` (the status-area item shows it). Without a session bus only
// `onLabel` is told.
class LauncherEntryBadge : public DockBadge {
public:
    static constexpr const char* interfaceName = "com.canonical.Unity.LauncherEntry";
    static constexpr const char* objectPath = "/app/pellomar/mac/LauncherEntry";

    // `desktopFileID` names the application's desktop entry ("app.pellomar.mac.desktop"). `connection` is the
    // session bus to announce on; null takes the session bus, if there is one.
    LauncherEntryBadge(std::string desktopFileID, std::function<void(const std::optional<std::string>&)> onLabel,
                       GDBusConnection* connection = nullptr);
    ~LauncherEntryBadge() override;
    LauncherEntryBadge(const LauncherEntryBadge&) = delete;
    LauncherEntryBadge& operator=(const LauncherEntryBadge&) = delete;

    void setLabel(const std::optional<std::string>& label) override;

    // The launcher's count for a label; none when the label has no number to show.
    static std::optional<long long> launcherCount(const std::optional<std::string>& label);

private:
    std::string appURI_;
    std::function<void(const std::optional<std::string>&)> onLabel_;
    GDBusConnection* connection_ = nullptr;
};

} // namespace pellomar
