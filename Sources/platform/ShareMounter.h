#pragma once

// Mounting an SMB share for the user, the way the desktop does it. GioShareMounter is the Linux realization
// (GIO/GVfs); tests use a fake.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellomar {

class ShareMounter {
public:
    enum class Result {
        mounted,
        alreadyMounted,
        authenticationFailed, // the server refused the sign-in, or one was needed where none may be asked
        cancelled,            // the user cancelled the sign-in
        failed,
    };

    // One mount in progress.
    class Request {
    public:
        virtual ~Request() = default;
        // Stops waiting for the mount; the completion may still come, late.
        virtual void cancel() = 0;
    };

    virtual ~ShareMounter() = default;

    // Starts mounting `url` ("smb://host:port/share"). With `allowUI` the user may be asked to sign in;
    // without, every question is declined. `done` is called once, on any thread. Nothing when the mount could
    // not be started (then `done` is never called).
    virtual std::shared_ptr<Request> mount(const std::string& url, bool allowUI, std::function<void(Result)> done) = 0;
};

// The sign-in question for a share, shown on the main thread.
class SharePasswordPrompt {
public:
    struct Question {
        std::string server;   // "host" or "host:port"
        std::string share;
        std::string user;     // proposed account name
        bool userEditable = true;
    };
    struct Answer {
        std::string user;
        std::string password;
        bool remember = false; // kept by the desktop's keyring, never by the application
    };

    virtual ~SharePasswordPrompt() = default;

    // Shows the question; `done` gets the answer, or nothing when the user cancelled. Calls `done` once, on the
    // main thread, and never after the returned function (which closes the question) has been called.
    virtual std::function<void()> ask(const Question& question, std::function<void(std::optional<Answer>)> done) = 0;
};

} // namespace pellomar
