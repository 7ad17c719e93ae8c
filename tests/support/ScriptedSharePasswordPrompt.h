#pragma once

// A sign-in question answered by script: each question takes the next answer (the last one repeats), from the
// loop of the context it was asked on, never inline.

#include "platform/ShareMounter.h"

#include "base/async/Context.h"

#include <atomic>
#include <memory>
#include <vector>

namespace pellomar {

class ScriptedSharePasswordPrompt final : public SharePasswordPrompt {
public:
    explicit ScriptedSharePasswordPrompt(std::vector<std::optional<Answer>> answers) : answers_(std::move(answers)) {}

    std::function<void()> ask(const Question& question, std::function<void(std::optional<Answer>)> done) override
    {
        questions_.push_back(question);
        const std::size_t index = std::min(asked_.fetch_add(1), answers_.size() - 1);
        auto open = std::make_shared<bool>(true);
        post(currentContext(), [open, done, answer = answers_[index]] {
            if (*open)
                done(answer);
        });
        return [open] { *open = false; };
    }

    std::size_t asked() const { return asked_; }
    const std::vector<Question>& questions() const { return questions_; }

private:
    std::vector<std::optional<Answer>> answers_;
    std::vector<Question> questions_;
    std::atomic<std::size_t> asked_{0};
};

} // namespace pellomar
