#include "base/WeakAnchor.h"
#include "base/async/Async.h"
#include "support/MainLoopPump.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// An owner as the rule has it: the anchor last, invalidated first. Its other member runs a callback as it goes,
// which must no longer reach the owner.
class Owner {
public:
    struct Member {
        std::function<void()> onDestroy;
        ~Member()
        {
            if (onDestroy)
                onDestroy();
        }
    };

    ~Owner() { anchor_.invalidate(); }

    WeakRef<Owner> weak() const { return anchor_.weak(); }
    Member member;
    int value = 7;

private:
    WeakAnchor<Owner> anchor_{this};
};

TEST(WeakAnchorTest, RefsAnswerTheOwnerWhileItLivesAndNullOnceItHasGone)
{
    auto owner = std::make_unique<Owner>();
    const WeakRef<Owner> ref = owner->weak();
    const WeakRef<Owner> copy = ref;
    EXPECT_EQ(ref.get(), owner.get());
    EXPECT_EQ(copy.get(), owner.get());
    EXPECT_TRUE(ref);
    EXPECT_EQ(ref.get()->value, 7);

    owner.reset();
    EXPECT_EQ(ref.get(), nullptr);
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_FALSE(ref);
    EXPECT_EQ(WeakRef<Owner>().get(), nullptr);
}

TEST(WeakAnchorTest, TheOwnersOtherMembersGoAfterTheRefsHaveLetGo)
{
    auto owner = std::make_unique<Owner>();
    std::optional<Owner*> seenWhileGoing;
    owner->member.onDestroy = [ref = owner->weak(), &seenWhileGoing] { seenWhileGoing = ref.get(); };
    owner.reset();
    ASSERT_TRUE(seenWhileGoing.has_value());
    EXPECT_EQ(*seenWhileGoing, nullptr);
}

TEST(WeakAnchorTest, AMovedRefTakesTheOwnerAndLeavesItsSourceEmpty)
{
    Owner owner;
    WeakRef<Owner> source = owner.weak();
    WeakRef<Owner> moved = std::move(source);
    EXPECT_EQ(moved.get(), &owner);
    EXPECT_EQ(source.get(), nullptr); // NOLINT(bugprone-use-after-move): what a moved-from ref answers

    WeakRef<Owner> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), &owner);
    EXPECT_EQ(moved.get(), nullptr); // NOLINT(bugprone-use-after-move)

    // Another owner's ref assigned over one: it follows the new owner only.
    Owner other;
    assigned = other.weak();
    EXPECT_EQ(assigned.get(), &other);
}

Task<void> readAfterSleep(WeakRef<Owner> ref, std::vector<Owner*>& seen)
{
    seen.push_back(ref.get());
    co_await sleepFor(1s);
    seen.push_back(ref.get());
}

TEST(WeakAnchorTest, ACoroutineSeesWhetherItsOwnerOutlivedTheWait)
{
    MainLoopPump pump;
    std::vector<Owner*> kept, lost;
    auto owner = std::make_unique<Owner>();
    auto stays = pump.start(readAfterSleep(owner->weak(), kept));
    auto goes = std::make_unique<Owner>();
    Owner* gone = goes.get();
    auto ends = pump.start(readAfterSleep(goes->weak(), lost));
    pump.runUntilIdle(); // both wait now
    goes.reset();
    pump.advance(1s);

    ASSERT_TRUE(stays.done());
    ASSERT_TRUE(ends.done());
    EXPECT_EQ(kept, (std::vector<Owner*>{owner.get(), owner.get()}));
    EXPECT_EQ(lost, (std::vector<Owner*>{gone, nullptr}));
}

TEST(WeakAnchorDeathTest, AReadOffTheOwnersThreadEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Owner owner;
    const WeakRef<Owner> ref = owner.weak();
    EXPECT_DEATH(std::thread([&] { (void)ref.get(); }).join(), "off its owner's thread");
    // A ref whose owner has gone answers null on any thread: there is nothing left to race.
    WeakRef<Owner> stale;
    {
        Owner brief;
        stale = brief.weak();
    }
    Owner* seen = &owner;
    std::thread([&] { seen = stale.get(); }).join();
    EXPECT_EQ(seen, nullptr);
}

} // namespace
} // namespace pellomar
