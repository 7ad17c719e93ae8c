/*
 * Turns a scripted answer into an authorization state and records what is added. The two halves
 * are independent: add does not look at the state, so a notification is recorded even when posting
 * was declined.
 */
#pragma once

#include "platform/Notifier.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellomar {

// Answers the posting question as scripted and keeps what was posted.
class FakeNotifier : public Notifier {
public:
    enum class Answer { grant, decline, fail };

    Authorization state = Authorization::notDetermined;
    Answer answer = Answer::grant;
    bool failAdd = false;
    int questions = 0;
    std::vector<std::pair<std::string, Content>> posted;

    Authorization authorization() const override { return state; }
    Task<bool> requestAuthorization() override
    {
        ++questions;
        // A failing question is counted but leaves the state as it was, so a later one can still
        // be granted.
        if (answer == Answer::fail)
            throw std::runtime_error("the question failed");
        state = answer == Answer::grant ? Authorization::authorized : Authorization::denied;
        co_return state == Authorization::authorized;
    }
    Task<void> add(std::string identifier, Content content) override
    {
        if (failAdd)
            throw std::runtime_error("adding failed");
        posted.emplace_back(std::move(identifier), std::move(content));
        co_return;
    }
};

} // namespace pellomar
