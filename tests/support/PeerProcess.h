#pragma once

// A test peer run as a process of its own (nginx, tinyproxy): waiting until it listens, and stopping it.

#include "support/LoopbackPorts.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace pellomar::peer {

// Stops the peer with SIGTERM (a fast shutdown for both), with SIGKILL if it has not ended after 20 s.
inline void stop(pid_t& pid)
{
    using namespace std::chrono_literals;
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid = -1;
}

// Whether the started peer came to accept connections on `port` within 20 s; one that ended or did not is gone.
inline bool awaitListening(pid_t& pid, int port)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (loopback::accepts(port))
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop(pid);
    return false;
}

} // namespace pellomar::peer
