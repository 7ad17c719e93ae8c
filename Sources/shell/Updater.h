#pragma once

// Software updates. The build carries the deployment's update feed address and the Ed25519 public key that signs
// the feed. With a usable key (standard Base64 of exactly 32 bytes), start() makes the update controller; a
// user's check then fetches the feed and its detached signature, verifies the signature over the feed's exact
// bytes, compares the feed's version with the running one and shows the outcome in a dialog of its own: up to
// date, or the newer version with a button that opens its download page. Installing is the package manager's.
//
// The feed (UTF-8 JSON, at most 64 KiB):
//     {"version": "1.2.0", "downloadPage": "https://studio.example/download"}
// "version" is 1 to 4 dot-separated decimal numbers; "downloadPage" an absolute https URL. The signature is at
// the feed's address with ".sig" appended: the standard Base64 of the 64-byte Ed25519 signature of the feed's
// bytes as served (surrounding white space ignored). Main thread only.

#include "base/DeploymentConfig.h"
#include "base/WeakAnchor.h"

#include <giomm/menu.h>
#include <giomm/simpleaction.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Gtk {
class MessageDialog;
}

namespace pellomar {

class Updater {
public:
    static constexpr const char* checkTitle = "Check for Updates…";
    // The application action behind both "Check for Updates…" items; enabled exactly when a check can start.
    static constexpr const char* checkActionName = "checkForUpdates";

    using PublicKey = std::array<std::uint8_t, 32>;

    struct Offer {
        std::string version;
        std::string downloadPage;
        bool operator==(const Offer&) const = default;
    };

    // What one check found.
    struct CheckResult {
        enum class Kind { upToDate, available, failed };
        Kind kind = Kind::failed;
        std::optional<Offer> offer; // the feed's version and page; set for upToDate and available
        std::string failure;        // a sentence for the user when the check failed
    };

    using OpenURL = std::function<void(const std::string& url)>;

    // How long fetching the feed and its signature may take together before the check ends as failed.
    static constexpr std::chrono::milliseconds defaultCheckDeadline = std::chrono::seconds(60);

    // `currentVersion` is the running version; `openURL` opens the download page (the desktop's browser unless
    // a test gives its own). No controller yet: nothing is read until start().
    explicit Updater(DeploymentConfig config, std::string currentVersion = PELLOMAR_VERSION, OpenURL openURL = {},
                     std::chrono::milliseconds checkDeadline = defaultCheckDeadline);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Once, at launch: makes the controller when the build's key is usable.
    void start();
    // Appends one "Check for Updates…" item for the application action named checkActionName.
    void addCheckMenuItem(const Glib::RefPtr<Gio::Menu>& menu) const;
    // The action to add to the application; disabled without a controller and while a check runs.
    Glib::RefPtr<Gio::SimpleAction> checkAction() const { return action_; }

    bool canCheckForUpdates() const;
    // Starts a user's check; false (and nothing started) without a controller or while a check runs.
    bool checkForUpdates();

    // The dialog of the last check, while it is open; for tests.
    Gtk::MessageDialog* dialog() const { return dialog_.get(); }
    // Runs after each check's outcome is shown; for tests.
    std::function<void(const CheckResult&)> onCheckFinished;

    // Standard Base64 of exactly 32 bytes; anything else (a line break, a missing pad, another length) is none.
    static std::optional<PublicKey> publicKey(std::string_view base64);
    // Whether `signatureBase64` is a valid Ed25519 signature of `message` by `key`.
    static bool verify(const PublicKey& key, std::string_view message, std::string_view signatureBase64);
    // -1, 0 or 1 as `a` is older than, the same as or newer than `b`; none when either is not a version.
    static std::optional<int> compareVersions(std::string_view a, std::string_view b);
    // A verified feed's offer; none when it does not follow the feed format.
    static std::optional<Offer> parseFeed(std::string_view feed);

private:
    struct Controller;

    void setChecking(bool checking);
    void present(const CheckResult& result);

    DeploymentConfig config_;
    std::string currentVersion_;
    OpenURL openURL_;
    std::chrono::milliseconds checkDeadline_;
    std::unique_ptr<Controller> controller_;
    bool checking_ = false;
    Glib::RefPtr<Gio::SimpleAction> action_;
    std::unique_ptr<Gtk::MessageDialog> dialog_;
    WeakAnchor<Updater> anchor_{this};
};

} // namespace pellomar
