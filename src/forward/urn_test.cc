/*
 * Checks the redirect choice and the menu order against one table of round-trip times. Each row
 * becomes a vector of locations, which goes to urnFindMinRtt first and to urnSortLocations after,
 * since the chosen index refers to the unsorted order.
 */
#include "urn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The index is part of each URL, so a location can still be recognised after sorting.
std::vector<urnLocation> Locations(const std::vector<int> &rtts)
{
    std::vector<urnLocation> urls;
    for (size_t i = 0; i < rtts.size(); i++)
        urls.push_back(
            {"http://h" + std::to_string(i) + ".example/", "h" + std::to_string(i) + ".example", rtts[i], false});
    return urls;
}

// Which location is chosen, and the order of the menu (indexes into the
// answer's order).
TEST(UrnTest, ChoiceAndMenuOrderByRoundTripTime)
{
    struct Case {
        std::vector<int> rtts;
        int chosen;
        int chosen_rtt;
        std::vector<int> order;
    } cases[] = {
        {{0, 40, 40}, 2, 40, {1, 2, 0}},
        {{0}, 0, 0, {0}},
        {{25}, 0, 25, {0}},
        {{0, 0, 0}, -1, 0, {0, 1, 2}},
        {{90, 0, 10, 50}, 2, 10, {2, 3, 0, 1}},
        {{30, 20, 20, 0, 10, 0}, 4, 10, {4, 1, 2, 0, 3, 5}},
        {{}, -1, 0, {}},
    };
    for (const Case &c : cases) {
        std::vector<urnLocation> urls = Locations(c.rtts);
        // Starts at a value no row expects, so a call that failed to set it would show.
        int rtt = -1;
        EXPECT_EQ(urnFindMinRtt(urls, &rtt), c.chosen);
        EXPECT_EQ(rtt, c.chosen_rtt);
        urnSortLocations(urls);
        std::vector<urnLocation> expected = Locations(c.rtts);
        ASSERT_EQ(urls.size(), c.order.size());
        for (size_t i = 0; i < c.order.size(); i++)
            EXPECT_EQ(urls[i].url, expected[(size_t)c.order[i]].url) << "position " << i;
    }
}

} // namespace
