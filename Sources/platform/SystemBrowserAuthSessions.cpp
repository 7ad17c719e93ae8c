/*
 * Runs one browser sign-in at a time and reports its end through the GLib main loop. start() opens
 * the URL, takes the owner's pending slot and arms a timeout; deliverCallback(), a newer start or
 * the timeout then leads to end(), which frees the slot and queues the completion as an idle
 * source. The owner holds only a raw pointer to the pending session, so a session clears that slot
 * itself before it goes away.
 */
#include "platform/SystemBrowserAuthSessions.h"

#include "base/Unicode.h"
#include "platform/Workspace.h"

#include <glib.h>

#include <utility>

namespace pellomar {

class SystemBrowserAuthSessions::Session final : public AuthSession {
public:
    Session(SystemBrowserAuthSessions& owner, std::string url, std::string scheme, Completion completion)
        : owner_(&owner), url_(std::move(url)), scheme_(std::move(scheme)), completion_(std::move(completion))
    {
    }
    ~Session() override
    {
        // Both sources carry a raw pointer to this session, so neither may outlive it; cancel()
        // removes only the timeout.
        cancel();
        clearSource(completionSource_);
    }

    bool start() override
    {
        if (!owner_ || started_)
            return false;
        // Set before the browser is tried, so a failed start cannot be repeated on the same
        // session.
        started_ = true;
        if (!owner_->workspace_.openURL(url_))
            return false;
        // Reached only once the browser has opened: a failed start leaves the older sign-in
        // pending.
        if (owner_->pending_ && owner_->pending_ != this)
            owner_->finish(*owner_->pending_, Outcome::cancelled, std::nullopt);
        owner_->pending_ = this;
        timeoutSource_ = g_timeout_add(static_cast<guint>(owner_->timeout_.count()), onTimeout, this);
        return true;
    }

    void cancel() override
    {
        detach();
        // An idle source already queued may still fire, but it then finds no completion to call.
        completion_ = nullptr;
    }

    const std::string& scheme() const { return scheme_; }

    // Leaves the pending slot and schedules the completion.
    void end(Outcome outcome, std::optional<std::string> callbackURL)
    {
        detach();
        // The first end wins: while a completion is queued, or after it was taken or dropped,
        // later outcomes are discarded.
        if (!completion_ || completionSource_)
            return;
        outcome_ = outcome;
        callbackURL_ = std::move(callbackURL);
        completionSource_ = g_idle_add(onComplete, this);
    }

    void ownerGone() { owner_ = nullptr; }

private:
    static void clearSource(guint& source)
    {
        if (source)
            g_source_remove(source);
        source = 0;
    }

    void detach()
    {
        clearSource(timeoutSource_);
        if (owner_ && owner_->pending_ == this)
            owner_->pending_ = nullptr;
    }

    static gboolean onTimeout(gpointer data)
    {
        auto* self = static_cast<Session*>(data);
        // Returning G_SOURCE_REMOVE drops this source, so its id is cleared first to keep detach()
        // from removing it too.
        self->timeoutSource_ = 0;
        self->end(Outcome::cancelled, std::nullopt);
        return G_SOURCE_REMOVE;
    }

    static gboolean onComplete(gpointer data)
    {
        auto* self = static_cast<Session*>(data);
        self->completionSource_ = 0;
        // The completion may destroy this session: it gets nothing that the session owns.
        auto completion = std::exchange(self->completion_, nullptr);
        const auto outcome = self->outcome_;
        const auto callbackURL = std::move(self->callbackURL_);
        if (completion)
            completion(outcome, callbackURL);
        return G_SOURCE_REMOVE;
    }

    SystemBrowserAuthSessions* owner_;
    std::string url_;
    std::string scheme_;
    Completion completion_;
    bool started_ = false;
    guint timeoutSource_ = 0;
    guint completionSource_ = 0;
    Outcome outcome_ = Outcome::failed;
    std::optional<std::string> callbackURL_;
};

SystemBrowserAuthSessions::SystemBrowserAuthSessions(Workspace& workspace, std::chrono::milliseconds timeout)
    : workspace_(workspace), timeout_(timeout)
{
}

SystemBrowserAuthSessions::~SystemBrowserAuthSessions()
{
    // A pending session may outlive this object; its detach() must then no longer reach for the
    // slot.
    if (pending_)
        pending_->ownerGone();
}

std::unique_ptr<AuthSession> SystemBrowserAuthSessions::makeSession(const std::string& url,
                                                                    const std::string& callbackScheme,
                                                                    AuthSession::Completion completion)
{
    return std::make_unique<Session>(*this, url, callbackScheme, std::move(completion));
}

bool SystemBrowserAuthSessions::deliverCallback(const std::string& url)
{
    if (!pending_)
        return false;
    const auto colon = url.find(':');
    // Only the scheme is compared, in any ASCII case: for a session on "myapp", "MyApp:done"
    // matches, while "other:done" or text without a colon leaves the session pending.
    if (colon == std::string::npos || !unicode::equalsIgnoringAsciiCase(url.substr(0, colon), pending_->scheme()))
        return false;
    finish(*pending_, AuthSession::Outcome::callback, url);
    return true;
}

void SystemBrowserAuthSessions::finish(Session& session, AuthSession::Outcome outcome,
                                       std::optional<std::string> callbackURL)
{
    session.end(outcome, std::move(callbackURL));
}

} // namespace pellomar
