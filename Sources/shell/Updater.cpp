/*
 * Checks a signed feed for a newer version and offers its download page; it installs nothing
 * itself. start() turns the feature on when the configured key can be decoded, and
 * checkForUpdates() then runs one check at a time. runCheck fetches the feed and its signature,
 * verifies the one against the other before parsing, and compares versions. The result, a failure
 * included, goes to present(), which shows it in a dialog. The controller's existence and
 * checking_ together decide whether the menu action is enabled.
 */
#include "shell/Updater.h"

#include "base/GObjectRef.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/async/AwaitAsync.h"
#include "base/async/Cancellation.h"
#include "base/async/Errors.h"
#include "base/async/Spawn.h"
#include "platform/DevelopmentCertificate.h"
#include "vocabulary/NavigationPolicy.h"

#include <gtkmm/messagedialog.h>
#include <glibmm/main.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace pellomar {
namespace {

const Log log{"Updater"};

constexpr std::size_t maxFeedBytes = 64 * 1024;
// A 64-byte signature takes 88 characters in Base64, so this leaves ample room for white space
// around it.
constexpr std::size_t maxSignatureBytes = 1024;
constexpr guint ioTimeoutSeconds = 30;

constexpr const char* loadFailure = "The update information could not be loaded. Check your connection and try again.";
constexpr const char* signatureFailure = "The update information is not signed by the studio.";
constexpr const char* feedFailure = "The update information could not be read.";

// The equals sign is left out on purpose: padding is counted apart, so one in the middle of the
// text is refused.
bool isBase64Letter(char c)
{
    return g_ascii_isalnum(c) || c == '+' || c == '/';
}

// Standard Base64, padded to a multiple of four, nothing else; none when the text breaks any of it.
std::optional<std::vector<std::uint8_t>> decodeStrictBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // "QQ==" has two padding characters and two letters, and gives one byte. At most two are
    // counted, so "====" leaves "==" among the letters and is refused.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    const auto letters = text.substr(0, text.size() - padding);
    if (!std::all_of(letters.begin(), letters.end(), isBase64Letter))
        return std::nullopt;
    // Empty text is valid and gives no bytes; both callers turn it away by its length.
    if (text.empty())
        return std::vector<std::uint8_t>();
    gsize length = 0;
    // GLib's decoder skips characters it does not know instead of failing, which is why the text
    // was checked first.
    g_autofree guchar* bytes = g_base64_decode(std::string(text).c_str(), &length);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

// A signature file commonly ends with a line break, which the strict decoder would refuse.
std::string_view trimmed(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Accepts one to four numbers separated by dots: "1.4.2" gives 1, 4 and 2, while "v1.2", "1..2"
// and "1.2." give none, the last because an empty part is left after the final dot.
std::optional<std::vector<std::uint32_t>> versionParts(std::string_view text)
{
    std::vector<std::uint32_t> parts;
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        // Nine digits reach 999999999 at most, which fits 32 bits, so the conversion below cannot
        // overflow.
        if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint32_t value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        parts.push_back(value);
        if (parts.size() > 4)
            return std::nullopt;
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

// The body of a 200 reply, up to `limit` bytes; none on any failure, when the body is longer, or when `deadline`
// is cancelled first.
Task<std::optional<std::string>> fetch(const DeploymentConfig& config, std::string url, std::size_t limit,
                                       CancellationToken deadline)
{
    auto session = GObjectRef<SoupSession>::adopt(soup_session_new_with_options("timeout", ioTimeoutSeconds, nullptr));
    auto message = GObjectRef<SoupMessage>::adopt(soup_message_new("GET", url.c_str()));
    // libsoup gives no message for an address it cannot parse.
    if (!message)
        co_return std::nullopt;
    trustDevelopmentCertificate(message.get(), config);
    try {
        auto stream = GObjectRef<GInputStream>::adopt(co_await awaitAsync(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable, done, data);
            },
            soup_session_send_finish, deadline));
        if (soup_message_get_status(message.get()) != SOUP_STATUS_OK) {
            log.notice("The update server answered {}", int(soup_message_get_status(message.get())));
            co_return std::nullopt;
        }
        std::string body;
        // Reads up to one byte beyond the limit, which tells a body of exactly the limit from a
        // longer one. With a limit of 1024 the first read asks for 1025 bytes; if 1000 arrive, the
        // next asks for 25.
        while (body.size() <= limit) {
            const std::size_t offset = body.size();
            const std::size_t want = limit + 1 - offset;
            // The string is grown before the read, which writes straight into it, and must not
            // change until the read is done. Afterwards it is cut back to what arrived.
            body.resize(offset + want);
            const gssize read = co_await awaitAsync(
                [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                    g_input_stream_read_async(stream.get(), body.data() + offset, want, G_PRIORITY_DEFAULT,
                                              cancellable, done, data);
                },
                g_input_stream_read_finish, deadline);
            body.resize(offset + static_cast<std::size_t>(std::max<gssize>(read, 0)));
            // Zero bytes mark the end of the body.
            if (read <= 0)
                break;
        }
        if (body.size() > limit)
            co_return std::nullopt;
        co_return body;
    } catch (const GLibError& failure) {
        log.notice("The update information could not be loaded: {}", failure.what());
    } catch (const CancelledError&) {
        log.notice("The update information did not arrive in time");
    }
    // Both handlers end here, so the caller sees a plain absence; the cause is only in the log.
    co_return std::nullopt;
}

Updater::CheckResult failed(const char* sentence)
{
    return {Updater::CheckResult::Kind::failed, std::nullopt, sentence};
}

// `deadline` bounds both fetches together: a server that keeps sending a byte now and then never trips the
// session's idle timeout, and would keep the check (and both menu items) busy for as long as it likes.
Task<Updater::CheckResult> runCheck(DeploymentConfig config, Updater::PublicKey key, std::string current,
                                    CancellationToken deadline)
{
    const auto feed = co_await fetch(config, config.updateFeedURL, maxFeedBytes, deadline);
    if (!feed)
        co_return failed(loadFailure);
    // The signature is expected beside the feed, at the same address with ".sig" added.
    const auto signature = co_await fetch(config, config.updateFeedURL + ".sig", maxSignatureBytes, deadline);
    if (!signature)
        co_return failed(loadFailure);
    // The signature covers the feed's bytes exactly as received, so it is checked on the raw text,
    // and nothing in the feed is parsed before it passes.
    if (!Updater::verify(key, *feed, trimmed(*signature))) {
        log.error("The update feed's signature does not verify");
        co_return failed(signatureFailure);
    }
    auto offer = Updater::parseFeed(*feed);
    // There is no order when the feed is unusable or when the running version is not made of
    // numbers; both end as a feed failure.
    const auto order = offer ? Updater::compareVersions(offer->version, current) : std::nullopt;
    if (!order)
        co_return failed(feedFailure);
    // Only a strictly higher version counts as available. An equal or older one reports up to
    // date, with the offer still in the result.
    co_return Updater::CheckResult{*order > 0 ? Updater::CheckResult::Kind::available
                                              : Updater::CheckResult::Kind::upToDate,
                                   std::move(offer), {}};
}

void openInBrowser(const std::string& url)
{
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        log.error("The download page could not be opened: {}", error->message);
}

} // namespace

// Exists only after start() has found a usable key, so its presence is what says that updates are
// on.
struct Updater::Controller {
    PublicKey key;
};

Updater::Updater(DeploymentConfig config, std::string currentVersion, OpenURL openURL,
                 std::chrono::milliseconds checkDeadline)
    : config_(std::move(config)), currentVersion_(std::move(currentVersion)),
      openURL_(openURL ? std::move(openURL) : OpenURL(openInBrowser)), checkDeadline_(checkDeadline),
      action_(Gio::SimpleAction::create(checkActionName))
{
    // The action stays disabled until start() succeeds.
    action_->set_enabled(false);
    action_->signal_activate().connect([this](const Glib::VariantBase&) { checkForUpdates(); });
}

Updater::~Updater()
{
    // A check still under way then finds no updater when it ends, and drops its result.
    anchor_.invalidate();
}

void Updater::start()
{
    // A second call changes nothing. Without a usable key the controller stays absent and the
    // action disabled.
    if (controller_)
        return;
    auto key = publicKey(config_.updatePublicKey);
    if (!key) {
        log.notice("No usable update key: updates are off");
        return;
    }
    controller_ = std::make_unique<Controller>(Controller{*key});
    action_->set_enabled(canCheckForUpdates());
}

void Updater::addCheckMenuItem(const Glib::RefPtr<Gio::Menu>& menu) const
{
    // The "app." prefix names the application's action group, so the item works once the action is
    // registered there.
    menu->append(checkTitle, std::string("app.") + checkActionName);
}

bool Updater::canCheckForUpdates() const { return controller_ && !checking_; }

// Returns false when updates are off or a check is already running; true means only that a check
// has begun. Its outcome arrives later through the dialog and onCheckFinished.
bool Updater::checkForUpdates()
{
    if (!canCheckForUpdates())
        return false;
    // Set before the task is started, so that a second request is refused from the first moment.
    setChecking(true);
    // The task gets copies of all it needs and a weak reference, so it can run on after the
    // Updater is gone.
    spawn(
        [](WeakRef<Updater> anchor, DeploymentConfig config, PublicKey key, std::string current,
           std::chrono::milliseconds limit) -> Task<void> {
            CancellationSource deadline;
            auto timer = Glib::signal_timeout().connect(
                [deadline] {
                    deadline.cancel();
                    return false;
                },
                static_cast<unsigned>(limit.count()));
            auto result = co_await runCheck(std::move(config), key, std::move(current), deadline.token());
            // The limit has served its purpose once there is a result, and its timer must not stay
            // behind.
            timer.disconnect();
            if (Updater* updater = anchor.get()) {
                updater->present(result);
                // Checking ends before the callback, so a new check started from inside it is
                // accepted.
                updater->setChecking(false);
                if (updater->onCheckFinished)
                    updater->onCheckFinished(result);
            }
        }(anchor_.weak(), config_, controller_->key, currentVersion_, checkDeadline_),
        "update check");
    return true;
}

// Flag and action change together here, which keeps the menu item in step with what
// checkForUpdates() would accept.
void Updater::setChecking(bool checking)
{
    checking_ = checking;
    action_->set_enabled(canCheckForUpdates());
}

// Shows one dialog at a time, and without blocking: the user's choice comes later through the
// response signal. A check that ends while an older result is still on screen replaces it.
void Updater::present(const CheckResult& result)
{
    Glib::ustring message;
    Glib::ustring detail;
    switch (result.kind) {
    case CheckResult::Kind::available:
        // The offer can be read without a test here, as runCheck reports an available version only
        // with one.
        message = "Pellomar " + result.offer->version + " is available.";
        detail = "You have version " + currentVersion_ + ". Get the new version from its download page.";
        break;
    case CheckResult::Kind::upToDate:
        message = "Pellomar is up to date.";
        detail = "Version " + currentVersion_ + " is the newest version.";
        break;
    case CheckResult::Kind::failed:
        message = "Pellomar couldn’t check for updates.";
        detail = result.failure;
        break;
    }
    if (dialog_)
        dialog_->hide();
    auto dialog = std::make_unique<Gtk::MessageDialog>(message, false, Gtk::MESSAGE_INFO, Gtk::BUTTONS_NONE);
    // The check belongs to no window: the dialog comes up in the middle of the screen.
    dialog->set_position(Gtk::WIN_POS_CENTER);
    dialog->set_title("Pellomar");
    dialog->set_secondary_text(detail);
    if (result.kind == CheckResult::Kind::available) {
        dialog->add_button("Not Now", Gtk::RESPONSE_CANCEL);
        dialog->add_button("Open Download Page", Gtk::RESPONSE_ACCEPT);
        dialog->set_default_response(Gtk::RESPONSE_ACCEPT);
    } else {
        dialog->add_button("OK", Gtk::RESPONSE_CLOSE);
        dialog->set_default_response(Gtk::RESPONSE_CLOSE);
    }
    // The address is copied into the handler, because the result no longer exists when the user
    // answers.
    const std::string page = result.offer ? result.offer->downloadPage : std::string();
    // The handler needs the dialog's address after ownership has moved to dialog_, and compares
    // the two to see whether it is still the current dialog.
    auto* shown = dialog.get();
    dialog->signal_response().connect([this, shown, page](int response) {
        // Only the download button opens the page; closing the dialog in another way sends a
        // different response.
        if (response == Gtk::RESPONSE_ACCEPT && !page.empty())
            openURL_(page);
        shown->hide();
        // Not inside its own handler: the dialog goes once this signal has returned.
        if (dialog_.get() == shown)
            Glib::signal_idle().connect_once([held = std::shared_ptr<Gtk::MessageDialog>(dialog_.release())] {});
    });
    dialog_ = std::move(dialog);
    dialog_->present();
}

std::optional<Updater::PublicKey> Updater::publicKey(std::string_view base64)
{
    const auto bytes = decodeStrictBase64(base64);
    // Text that decodes to the wrong number of bytes is as unusable as text that does not decode.
    if (!bytes || bytes->size() != PublicKey().size())
        return std::nullopt;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

bool Updater::verify(const PublicKey& key, std::string_view message, std::string_view signatureBase64)
{
    const auto signature = decodeStrictBase64(signatureBase64);
    // An Ed25519 signature is always 64 bytes.
    if (!signature || signature->size() != 64)
        return false;
    EVP_PKEY* publicKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!publicKey)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing and takes the message in one piece.
    // OpenSSL returns 1 for a match, and zero or a negative number otherwise, so only 1 may count.
    const bool valid = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, publicKey) == 1 &&
                       EVP_DigestVerify(context, signature->data(), signature->size(),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Freeing accepts a null context, so this also serves the path where none could be created.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(publicKey);
    return valid;
}

// Gives -1, 0 or 1 as a is older than, equal to or newer than b, and none when either is not a
// version.
std::optional<int> Updater::compareVersions(std::string_view a, std::string_view b)
{
    auto left = versionParts(a);
    auto right = versionParts(b);
    if (!left || !right)
        return std::nullopt;
    const auto size = std::max(left->size(), right->size());
    // The shorter version is filled with zeros, so 1.2 equals 1.2.0. Parts compare as numbers from
    // the left, which puts 1.10 above 1.9.
    left->resize(size, 0);
    right->resize(size, 0);
    return *left < *right ? -1 : *left == *right ? 0 : 1;
}

std::optional<Updater::Offer> Updater::parseFeed(std::string_view feed)
{
    // With exceptions switched off, broken JSON gives a discarded value, which is not an object
    // and is refused below.
    const auto parsed = Json::parse(feed, nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    const auto version = parsed.find("version");
    const auto page = parsed.find("downloadPage");
    if (version == parsed.end() || page == parsed.end() || !version->is_string() || !page->is_string())
        return std::nullopt;
    Offer offer{version->get<std::string>(), page->get<std::string>()};
    const auto url = Url::parse(offer.downloadPage);
    if (!versionParts(offer.version) || !url || !url->scheme() || g_ascii_strcasecmp(url->scheme()->c_str(), "https") != 0 ||
        !url->host() || url->user())
        return std::nullopt;
    return offer;
}

} // namespace pellomar
