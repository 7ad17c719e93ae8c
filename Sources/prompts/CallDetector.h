#pragma once

#include "prompts/CallActivity.h"

#include <functional>

namespace pellomar {

// Reports, about once a second, which known call applications use audio and whether they capture input.
class CallDetector {
public:
    using Receive = std::function<void(const CallActivitySnapshot&)>;

    virtual ~CallDetector() = default;

    // Starts sampling; every snapshot is handed to `receive` on the context that called start (the main
    // thread). Once started, later calls change nothing: the first callback stays in force.
    virtual void start(Receive receive) = 0;
};

} // namespace pellomar
