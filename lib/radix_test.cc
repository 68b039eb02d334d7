/*
 * Drives the tree with IPv4 prefixes and compares lookups, walks and deletions with fixed
 * expectations and with a brute-force scan. The fixture builds a fresh head for each test and
 * keeps the routes it makes on the heap in routes. Since the tree links the node pairs inside
 * those routes, they stay allocated until TearDown has unlinked them, even after a delete. Leaves
 * handed back by the tree are cast straight to Route.
 */
#include "radix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

// A route as the AS-number code stores one: the node pair first, then the
// key and mask it points at.
struct Route {
    // Must stay the first member: nodes[0] is the leaf the tree returns, and casting its address
    // to Route only works at offset 0.
    quarn_radix_node nodes[2];
    unsigned char key[8];
    unsigned char mask[8];
    uint32_t addr; // host order, already masked
    int bits;
};

static void fillKey(unsigned char *k, uint32_t a)
{
    k[0] = 5;
    k[1] = (unsigned char)(a >> 24);
    k[2] = (unsigned char)(a >> 16);
    k[3] = (unsigned char)(a >> 8);
    k[4] = (unsigned char)a;
}

static uint32_t maskOf(int bits)
{
    // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined. For 12 bits
    // the shift is 20, giving 0xfff00000.
    return bits == 0 ? 0 : 0xffffffffu << (32 - bits);
}

static std::unique_ptr<Route> makeRoute(uint32_t a, int bits)
{
    auto r = std::make_unique<Route>();
    memset(r->nodes, 0, sizeof(r->nodes));
    r->addr = a & maskOf(bits);
    r->bits = bits;
    fillKey(r->key, r->addr);
    fillKey(r->mask, maskOf(bits));
    return r;
}

static uint32_t ip(const char *text)
{
    return ntohl(inet_addr(text));
}

class Radix : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        quarn_max_keylen = 40;
        quarn_rn_init();
    }
    // An off of 8 skips the length byte, which is the same in every key. head is null at the start
    // of each test, so a new tree is made.
    void SetUp() override { ASSERT_EQ(quarn_rn_new_head(&head, 8), 1); }
    // Delete goes by key and mask, so a refused duplicate removes the live route of the same pair,
    // and later calls for that pair find nothing. The results can therefore be ignored.
    void TearDown() override
    {
        // Deleting the routes lets go of the annotations the tree made for
        // them; the routes themselves are the test's, the masks shared.
        for (auto r = routes.rbegin(); r != routes.rend(); ++r)
            quarn_rn_delete((*r)->key, (*r)->mask, head);
        free(head);
    }

    Route *add(const char *a, int bits)
    {
        routes.push_back(makeRoute(ip(a), bits));
        Route *r = routes.back().get();
        return quarn_rn_add_route(r->key, r->mask, head, r->nodes) ? r : nullptr;
    }
    Route *best(const char *a)
    {
        unsigned char k[8];
        fillKey(k, ip(a));
        return (Route *)quarn_rn_find_best(k, head);
    }
    std::vector<std::string> walk()
    {
        std::vector<std::string> out;
        quarn_rn_visit_all(head, collect, &out);
        return out;
    }
    static int collect(quarn_radix_node *leaf, void *data)
    {
        Route *r = (Route *)leaf;
        struct in_addr a = {htonl(r->addr)};
        ((std::vector<std::string> *)data)->push_back(std::string(inet_ntoa(a)) + "/" + std::to_string(r->bits));
        return 0;
    }

    quarn_rn_head *head = nullptr;
    std::vector<std::unique_ptr<Route>> routes;
};

TEST_F(Radix, LongestPrefixMatch)
{
    Route *r8 = add("10.0.0.0", 8);
    Route *r16 = add("10.1.0.0", 16);
    ASSERT_TRUE(r8 && r16);
    const struct {
        const char *addr;
        Route *expect;
        // clang-format off
    } cases[] = {
        {"10.1.2.3", r16}, {"10.2.3.4", r8}, {"10.0.0.0", r8}, {"10.255.255.255", r8},
        {"11.0.0.1", nullptr}, {"9.255.255.255", nullptr},
        {"0.0.0.0", nullptr}, {"255.255.255.255", nullptr}, // the end markers are no routes
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(best(c.addr), c.expect) << c.addr;
}

TEST_F(Radix, DuplicateIsRefusedAndDeleteFallsBack)
{
    Route *r8 = add("10.0.0.0", 8);
    Route *r16 = add("10.1.0.0", 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(add("10.1.0.0", 16), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Non-unique normal route, mask not entered"),
              std::string::npos);
    EXPECT_EQ(walk(), (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/16"}));

    EXPECT_EQ((Route *)quarn_rn_find_exact(r16->key, r16->mask, head), r16);
    EXPECT_EQ((Route *)quarn_rn_delete(r16->key, r16->mask, head), r16);
    EXPECT_EQ(quarn_rn_find_exact(r16->key, r16->mask, head), nullptr);
    EXPECT_EQ(quarn_rn_delete(r16->key, r16->mask, head), nullptr);
    EXPECT_EQ(best("10.1.2.3"), r8);
    EXPECT_EQ(walk(), (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST_F(Radix, SameKeyDifferentMasksAndDefaultRoute)
{
    Route *r8 = add("10.0.0.0", 8);
    Route *r16 = add("10.0.0.0", 16);
    Route *r24 = add("10.0.0.0", 24);
    ASSERT_TRUE(r8 && r16 && r24);
    EXPECT_EQ(best("10.0.0.9"), r24);
    EXPECT_EQ(best("10.0.9.9"), r16);
    EXPECT_EQ(best("10.9.9.9"), r8);
    EXPECT_EQ(best("12.0.0.1"), nullptr);
    // The default route's key is all zeros, the same as the left end marker's, yet it must be
    // found as a real route and catch whatever nothing longer covers.
    Route *def = add("0.0.0.0", 0);
    ASSERT_TRUE(def);
    EXPECT_EQ(best("12.0.0.1"), def);
    EXPECT_EQ(best("0.0.0.0"), def);
    EXPECT_EQ(best("255.255.255.255"), def);
    EXPECT_EQ((Route *)quarn_rn_delete(r16->key, r16->mask, head), r16);
    EXPECT_EQ(best("10.0.9.9"), r8);
    EXPECT_EQ(best("10.0.0.9"), r24);
    EXPECT_EQ((Route *)quarn_rn_delete(r8->key, r8->mask, head), r8);
    EXPECT_EQ(best("10.0.9.9"), def);
    EXPECT_EQ(best("10.0.0.9"), r24);
}

TEST_F(Radix, WalkVisitsEachRouteOnceInKeyOrder)
{
    add("192.168.0.0", 16);
    add("10.0.0.0", 8);
    add("172.16.0.0", 12);
    EXPECT_EQ(walk(), (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
}

static int deleteVisited(quarn_radix_node *leaf, void *data)
{
    Route *r = (Route *)leaf;
    EXPECT_EQ((Route *)quarn_rn_delete(r->key, r->mask, (quarn_rn_head *)data), r);
    return 0;
}

// Random routes, lookups checked against a plain scan, deletions in between,
// and finally a walk that deletes every route it visits.
TEST_F(Radix, AgreesWithLinearScan)
{
    std::mt19937 rng(1234);
    std::map<std::pair<uint32_t, int>, Route *> live;
    auto scan = [&](uint32_t a) -> Route * {
        Route *found = nullptr;
        // Two matching routes of equal length would have the same masked address and thus the same
        // map key, so the longest match has no ties.
        for (auto &[k, r] : live)
            if ((a & maskOf(r->bits)) == r->addr && (!found || r->bits > found->bits))
                found = r;
        return found;
    };
    // Few distinct prefixes of the top bits, so keys and masks often repeat.
    auto randomAddr = [&]() { return (uint32_t)(rng() & 0xff0f0f00u) | (rng() & 0x00f0f0ffu); };
    for (int round = 0; round < 3000; ++round) {
        int bits = std::vector<int>{0, 8, 12, 16, 20, 24, 28, 32}[rng() % 8];
        uint32_t a = randomAddr();
        auto key = std::make_pair(a & maskOf(bits), bits);
        if (rng() % 3 == 0 && !live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            Route *r = it->second;
            ASSERT_EQ((Route *)quarn_rn_delete(r->key, r->mask, head), r);
            live.erase(it);
        } else {
            routes.push_back(makeRoute(a, bits));
            Route *r = routes.back().get();
            testing::internal::CaptureStderr();
            quarn_radix_node *added = quarn_rn_add_route(r->key, r->mask, head, r->nodes);
            testing::internal::GetCapturedStderr();
            // The add must succeed exactly when the pair is not live. With 0 bits every address
            // masks to the same pair, so repeats come up.
            ASSERT_EQ(added != nullptr, live.count(key) == 0) << round;
            if (added)
                live[key] = r;
        }
        Route *some = nullptr;
        if (!live.empty()) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            some = it->second;
            ASSERT_EQ((Route *)quarn_rn_find_exact(some->key, some->mask, head), some);
        }
        for (int probe = 0; probe < 24; ++probe) {
            uint32_t a2 = probe % 2 ? randomAddr() : (uint32_t)rng();
            if (probe == 20)
                a2 = 0; // equal to the left end marker's key
            else if (probe == 21)
                a2 = 0xffffffffu; // and to the right one's
            else if (probe >= 22 && some)
                a2 = some->addr | (probe == 23 ? ~maskOf(some->bits) : 0);
            unsigned char k[8];
            fillKey(k, a2);
            ASSERT_EQ((Route *)quarn_rn_find_best(k, head), scan(a2)) << "round " << round;
        }
    }
    size_t before = live.size();
    ASSERT_GT(before, 100u);
    std::vector<std::string> seen = walk();
    EXPECT_EQ(seen.size(), before);
    quarn_rn_visit_all(head, deleteVisited, head);
    EXPECT_TRUE(walk().empty());
    unsigned char k[8];
    fillKey(k, 0x0a000001);
    EXPECT_EQ(quarn_rn_find_best(k, head), nullptr);
}

TEST(RadixMasks, RefinesAndBetter)
{
    // odd has a gap: its 0x0f lacks the 0xf0 bits of m16, so it cannot refine m16, and at equal
    // length the contiguous mask counts as better.
    const unsigned char m8[] = {2, 0xff}, m16[] = {3, 0xff, 0xff}, odd[] = {3, 0xff, 0x0f};
    EXPECT_TRUE(quarn_rn_mask_refines(m16, m8));
    EXPECT_FALSE(quarn_rn_mask_refines(m8, m16));
    EXPECT_FALSE(quarn_rn_mask_refines(m8, m8));
    EXPECT_FALSE(quarn_rn_mask_refines(odd, m16));
    EXPECT_TRUE(quarn_rn_mask_better(m16, m8));
    EXPECT_TRUE(quarn_rn_mask_better(m16, odd));
    EXPECT_FALSE(quarn_rn_mask_better(odd, m16));
}
