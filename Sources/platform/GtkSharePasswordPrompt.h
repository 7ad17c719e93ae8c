#pragma once

#include "platform/ShareMounter.h"

#include <gtk/gtk.h>

namespace pellomar {

// The sign-in question as a small GTK dialog: account name, password and "Remember this password" (kept by
// the desktop's keyring). The password is handed on and cleared from the entry; nothing keeps it.
class GtkSharePasswordPrompt final : public SharePasswordPrompt {
public:
    // Dialogs are transient for the window `parent()` gives (may give null).
    explicit GtkSharePasswordPrompt(std::function<GtkWindow*()> parent = {}) : parent_(std::move(parent)) {}

    std::function<void()> ask(const Question& question, std::function<void(std::optional<Answer>)> done) override;

private:
    std::function<GtkWindow*()> parent_;
};

} // namespace pellomar
