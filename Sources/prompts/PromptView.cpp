/*
 * Decides which roles can be pressed and looks controls up by role, scanning the rows top to
 * bottom and returning pointers into them.
 */
#include "prompts/PromptView.h"

namespace pellomar {

bool PromptControl::isButton() const
{
    switch (role) {
    case PromptRole::title:
    case PromptRole::secondary:
    case PromptRole::starting:
    case PromptRole::timeLabel:
    case PromptRole::callEndedQuestion:
    case PromptRole::message:
    case PromptRole::failureLine:
        return false;
    // A role not listed above counts as a button, so a new label role must be added there.
    default:
        return true;
    }
}

const PromptControl* PromptContent::find(PromptRole role) const
{
    for (const auto& row : rows)
        for (const auto& control : row)
            if (control.role == role)
                return &control;
    return nullptr;
}

PromptControl* PromptContent::find(PromptRole role)
{
    return const_cast<PromptControl*>(static_cast<const PromptContent*>(this)->find(role));
}

} // namespace pellomar
