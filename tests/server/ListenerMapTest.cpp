// The map from a collection to the listeners that watch it.
#include "ListenerMap.h"

#include <gtest/gtest.h>

namespace {

using Map = ListenerMap<int>;

TEST(ListenerMap, FindsTheListenersOfOneCollectionOnly)
{
    Map m;
    m.add("users/a/incoming_pings", 1, 1);
    m.add("users/a/incoming_pings", 2, 1);
    m.add("users/a/incoming_pings", 2, 1); // once only
    m.add("users/a/friends", 1, 2);
    m.add("friend_requests", 3, 7);
    EXPECT_EQ(m.size(), 4);
    EXPECT_EQ(m.of("users/a/incoming_pings"), (std::vector<Map::Key>{{1, 1}, {2, 1}}));
    EXPECT_EQ(m.of("users/a/friends"), (std::vector<Map::Key>{{1, 2}}));
    EXPECT_TRUE(m.of("users/b/incoming_pings").empty());
    EXPECT_TRUE(m.of("users").empty());
}

TEST(ListenerMap, RemovingLeavesNothingBehind)
{
    Map m;
    m.add("users/a/incoming_pings", 1, 1);
    m.add("users/a/incoming_pings", 2, 1);
    m.add("users/a/friends", 1, 2);
    // What was never there, or under another collection, is no removal.
    m.remove("users/a/friends", 2, 1);
    m.remove("users/b/friends", 1, 2);
    EXPECT_EQ(m.size(), 3);
    m.remove("users/a/incoming_pings", 1, 1);
    m.remove("users/a/friends", 1, 2);
    EXPECT_EQ(m.size(), 1);
    EXPECT_EQ(m.collections(), 1);
    EXPECT_EQ(m.of("users/a/incoming_pings"), (std::vector<Map::Key>{{2, 1}}));
    // A copy: changing the map while serving what it gave changes nothing given.
    const std::vector<Map::Key> given = m.of("users/a/incoming_pings");
    m.remove("users/a/incoming_pings", 2, 1);
    EXPECT_EQ(given.size(), 1u);
    EXPECT_EQ(m.size(), 0);
    EXPECT_EQ(m.collections(), 0);
}

} // namespace
