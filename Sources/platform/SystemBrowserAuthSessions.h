#pragma once

#include "platform/AuthSession.h"

#include <chrono>
#include <string>

namespace pellomar {

class Workspace;

// Sign-in in the user's default browser. The browser hands the callback URL to the desktop's handler for the
// application's scheme, which is the running instance; the application passes it to deliverCallback().
//
// One session is pending at a time across the application: the browser's callback carries nothing that tells
// windows apart, so a new start supersedes an older pending one (which then ends as cancelled). The first
// callback ends the pending session; later ones find none and are refused. A browser never reports that the
// user gave up, so a session ends as cancelled after `timeout`.
class SystemBrowserAuthSessions final : public AuthSessions {
public:
    static constexpr std::chrono::minutes defaultTimeout{15};

    explicit SystemBrowserAuthSessions(Workspace& workspace,
                                       std::chrono::milliseconds timeout = defaultTimeout);
    ~SystemBrowserAuthSessions() override;
    SystemBrowserAuthSessions(const SystemBrowserAuthSessions&) = delete;
    SystemBrowserAuthSessions& operator=(const SystemBrowserAuthSessions&) = delete;

    std::unique_ptr<AuthSession> makeSession(const std::string& url, const std::string& callbackScheme,
                                             AuthSession::Completion completion) override;

    // Ends the pending session with the URL when the URL uses that session's scheme. False when no session
    // is pending for it (the URL is then dropped).
    bool deliverCallback(const std::string& url);
    bool hasPendingSession() const { return pending_ != nullptr; }

private:
    class Session;
    friend class Session;

    void finish(Session& session, AuthSession::Outcome outcome, std::optional<std::string> callbackURL);

    Workspace& workspace_;
    std::chrono::milliseconds timeout_;
    Session* pending_ = nullptr;
};

} // namespace pellomar
