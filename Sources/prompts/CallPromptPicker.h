#pragma once

// The call prompt's project picker (its code is CallPromptBar's, in CallPromptPicker.cpp): what the prompt's other
// states share with it.

#include "prompts/PromptView.h"

#include <string>

namespace pellomar {

// The project button: the chosen project's name, spoken as a choice.
PromptControl projectControl(const std::string& name);

} // namespace pellomar
