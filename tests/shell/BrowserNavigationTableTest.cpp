#include "shell/Browser.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

TEST(BrowserNavigationTableTest, KeepsTheURLOfEachNavigationUntilItIsForgotten)
{
    Browser::NavigationTable table;
    table.track(1);
    table.setURL(1, "https://localhost/a");
    table.track(1); // tracking again keeps the record as it is
    table.setURL(2, "https://localhost/b"); // an untracked navigation gets no record
    EXPECT_EQ(table.size(), 1u);
    EXPECT_FALSE(table.contains(2));

    EXPECT_EQ(table.forget(1), std::optional<std::optional<std::string>>(std::string("https://localhost/a")));
    EXPECT_EQ(table.forget(1), std::nullopt);
    table.track(3);
    // A record without a URL is there, with nothing in it.
    EXPECT_EQ(table.forget(3), std::make_optional(std::optional<std::string>()));
}

TEST(BrowserNavigationTableTest, TheThirtyThirdNavigationEmptiesTheTable)
{
    Browser::NavigationTable table;
    for (Browser::NavigationTable::ID id = 1; id <= Browser::NavigationTable::capacity; ++id)
        table.track(id);
    EXPECT_EQ(table.size(), 32u);
    table.track(5); // already held: nothing changes
    EXPECT_EQ(table.size(), 32u);

    table.track(33);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.contains(33));
    EXPECT_FALSE(table.contains(1));
}

} // namespace
} // namespace pellomar
