#pragma once

#include "platform/ShareMounter.h"

#include <glib.h>

#include <mutex>
#include <string>

namespace pellomar {

// Mounts through GIO/GVfs (g_file_mount_enclosing_volume on "smb://user@host:port/share") with a mount
// operation of our own: silent mounts decline every question; interactive ones ask `prompt`, never offer an
// anonymous sign-in, and let the keyring keep the password when the user asks for it. The password passes
// straight to GVfs and is never kept here beyond the one attempt.
//
// A second question within one attempt means the server refused the answer: the attempt then ends as
// authenticationFailed instead of asking again. Only the user's own Cancel ends an attempt as cancelled. GVfs
// joins a mount request to a job still running for the same share and ends both with that job's outcome; an
// interactive attempt that asked nothing and ended with a question declined elsewhere (a silent attempt that
// was given up here) is started once more, now that the job has ended. Changing the account name in the question starts the mount
// again under that name (the share's mount is named after its account).
class GioShareMounter final : public ShareMounter {
public:
    // Mounts start on `uiContext` (the main context when null), where `prompt` shows its question.
    // `user` is the account proposed and put in the URL; the desktop user's login name when empty.
    explicit GioShareMounter(std::shared_ptr<SharePasswordPrompt> prompt, std::string user = {},
                             GMainContext* uiContext = nullptr);

    std::shared_ptr<Request> mount(const std::string& url, bool allowUI, std::function<void(Result)> done) override;

    // The account the next mount proposes (the last one that mounted).
    std::string user() const;

    struct Attempt;

private:
    friend struct Attempt;
    void remember(const std::string& user);

    std::shared_ptr<SharePasswordPrompt> prompt_;
    GMainContext* uiContext_;
    mutable std::mutex mutex_;
    std::string user_;
};

// "smb://host:port/share" with `user` as its (escaped) user information; empty when `url` has no host.
std::string smbURLWithUser(const std::string& url, const std::string& user);

} // namespace pellomar
