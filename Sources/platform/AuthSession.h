#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellomar {

// One sign-in run outside the application: the user signs in in another program, which returns to the
// application through a URL of the application's own scheme.
class AuthSession {
public:
    enum class Outcome {
        callback,  // the callback URL came back
        cancelled, // the user gave up (or, where the other program cannot say so, the session timed out)
        failed,
    };
    // Runs at most once, on the main context, never from inside start(), cancel() or the call that delivered it.
    using Completion = std::function<void(Outcome outcome, const std::optional<std::string>& callbackURL)>;

    virtual ~AuthSession() = default;
    // Starts the sign-in. False when it cannot start; the completion then never runs.
    virtual bool start() = 0;
    // Ends the session; the completion does not run after this.
    virtual void cancel() = 0;
};

class AuthSessions {
public:
    virtual ~AuthSessions() = default;
    // A session for the sign-in page `url` that returns through a URL of `callbackScheme`.
    virtual std::unique_ptr<AuthSession> makeSession(const std::string& url, const std::string& callbackScheme,
                                                     AuthSession::Completion completion) = 0;
};

} // namespace pellomar
