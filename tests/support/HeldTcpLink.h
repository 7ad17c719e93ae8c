#pragma once

// A TCP port on 127.0.0.1 that holds every connection it accepts for a while before relaying it to a target
// port (a slow link), or that never relays at all when it has no target (a server that accepts and never
// speaks). Each connection has a thread of its own; all of them end when the link is destroyed.

#include "LoopbackPorts.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pellomar {

class HeldTcpLink {
public:
    HeldTcpLink(std::optional<int> targetPort, std::chrono::milliseconds hold) : target_(targetPort), hold_(hold)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback::address(0);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 64);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~HeldTcpLink()
    {
        const std::uint64_t one = 1;
        (void)::write(stop_, &one, sizeof one);
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connections_);
        }
        for (std::thread& thread : threads)
            thread.join();
        ::close(listener_);
        ::close(stop_);
    }

    HeldTcpLink(const HeldTcpLink&) = delete;
    HeldTcpLink& operator=(const HeldTcpLink&) = delete;

    int port() const { return port_; }

private:
    // Waits for `fd` to be readable; false when the link is being destroyed or `limit` passed first.
    bool readable(int fd, int limitMs = -1) const
    {
        pollfd fds[] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, limitMs);
        return ready > 0 && !(fds[0].revents & POLLIN) && fds[1].revents;
    }

    void acceptLoop()
    {
        while (readable(listener_)) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    void serve(int client)
    {
        // Holding: nothing is read, nothing is sent.
        pollfd stop{stop_, POLLIN, 0};
        if (::poll(&stop, 1, target_ ? static_cast<int>(hold_.count()) : -1) != 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback::address(*target_);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            relay(client, server);
        ::close(server);
    }

    void relay(int a, int b) const
    {
        char buffer[65536];
        for (;;) {
            pollfd fds[] = {{stop_, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(fds, 3, -1) <= 0 || (fds[0].revents & POLLIN))
                return;
            for (int side = 1; side <= 2; ++side) {
                if (!fds[side].revents)
                    continue;
                const ssize_t got = ::read(fds[side].fd, buffer, sizeof buffer);
                if (got <= 0)
                    return;
                const int to = side == 1 ? b : a;
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t wrote = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
                    if (wrote <= 0)
                        return;
                    sent += wrote;
                }
            }
        }
    }

    std::optional<int> target_;
    std::chrono::milliseconds hold_;
    int listener_ = -1;
    int stop_ = ::eventfd(0, EFD_CLOEXEC);
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

} // namespace pellomar
