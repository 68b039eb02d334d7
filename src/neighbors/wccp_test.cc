// WCCP: which cache counts as lowest, and how the buckets are divided.
#include "wccp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace {

// Runs wccpLowestIP and wccpBuildAssignBucket over tables of cases, with no socket or router
// involved. The first test writes its addresses as text, which inaddr turns into the network order
// the messages carry. The second fills an I_SEE_YOU by hand and compares the built message piece
// by piece: length, header, address list, then all 256 buckets.
struct in_addr inaddr(const char *text)
{
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

TEST(WccpTest, LowestAddressWeighsTheLastOctetMost)
{
    struct {
        std::vector<const char *> caches;
        const char *me;
        int lowest;
    } cases[] = {
        {{"10.0.0.2", "192.168.0.1"}, "10.0.0.2", 0}, // .1 is below .2
        {{"127.0.0.2", "127.0.1.1"}, "127.0.0.2", 0},
        {{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "127.0.0.1", 1},
        {{"127.0.0.3", "127.0.0.1", "127.0.0.2"}, "127.0.0.1", 1}, // order of the list does not matter
        {{"127.0.0.5", "127.0.0.6"}, "127.0.0.1", 0},              // not among them
        {{"10.1.0.7", "10.0.0.7"}, "10.0.0.7", 1},
    };
    for (const auto &c : cases) {
        std::vector<wccpCacheEntry> e(c.caches.size());
        for (size_t i = 0; i < e.size(); i++)
            e[i].ip_addr = inaddr(c.caches[i]);
        EXPECT_EQ(wccpLowestIP(e.data(), static_cast<int>(e.size()), inaddr(c.me)), c.lowest) << c.me;
    }
}

TEST(WccpTest, BucketsDividedInTurnRemainderToTheLast)
{
    struct {
        int n;
        std::vector<int> firstOf; // first bucket of each cache
    } cases[] = {
        {1, {0}},
        {3, {0, 85, 170}},
        {7, {0, 36, 72, 108, 144, 180, 216}},
        {32, {}},
    };
    for (const auto &c : cases) {
        wccpISeeYouMessage isy = {};
        isy.id = htonl(0xabcdef01);
        isy.number = htonl(c.n);
        for (int i = 0; i < c.n; i++)
            isy.cacheEntry[i].ip_addr.s_addr = htonl(0x7f000001 + i);
        unsigned char buf[12 + 4 * WCCP_ACTIVE_CACHES + WCCP_BUCKETS];
        ASSERT_EQ(wccpBuildAssignBucket(&isy, buf), 12 + 4 * c.n + 256);
        // Type 9 in network order, then the id byte for byte as it came.
        EXPECT_EQ(memcmp(buf, "\0\0\0\x09\xab\xcd\xef\x01", 8), 0);
        uint32_t number;
        memcpy(&number, buf + 8, 4);
        EXPECT_EQ(ntohl(number), static_cast<uint32_t>(c.n));
        for (int i = 0; i < c.n; i++)
            EXPECT_EQ(memcmp(buf + 12 + 4 * i, &isy.cacheEntry[i].ip_addr, 4), 0);
        const unsigned char *b = buf + 12 + 4 * c.n;
        const int per = 256 / c.n;
        // The cap gives the remainder to the last cache: with 7 caches per is 36, so buckets 252
        // to 255 divide to 7 and are capped to 6.
        for (int k = 0; k < 256; k++)
            EXPECT_EQ(b[k], std::min(k / per, c.n - 1)) << c.n << " bucket " << k;
        // Checks literal start buckets besides the formula; the list for 32 caches is empty, so
        // there the formula alone decides.
        for (size_t i = 0; i < c.firstOf.size(); i++)
            EXPECT_EQ(b[c.firstOf[i]], i) << c.n;
    }
}

} // namespace
