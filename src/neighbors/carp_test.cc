// CARP: the string and peer hashes, the load multipliers (the factors the
// reader refuses never get here), the choice against a model's answers,
// and a parent going down moving only the URLs it had.
#include "carp.h"

#include "cache_cf.h"
#include "comm_testkit.h"
#include "peer.h"
#include "report_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Runs CARP on peers read from real configuration lines rather than on records built by hand.
// parents() drops the previous peers, parses the given lines and calls carpSetup, so hashes and
// multipliers are in place before a test looks at them. The pointers it returns belong to
// Config.cache_peer and are good only until the next call or TearDown. The tests go from the
// hashes to the multipliers, then to the choice and the report that rest on both.
class CarpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { commtest::setUpProcess(); }
    void TearDown() override { free_peer(&Config.cache_peer); }
    static std::vector<peer *> parents(const std::vector<std::string> &lines)
    {
        free_peer(&Config.cache_peer);
        std::vector<peer *> out;
        // Each line is copied because parse_line is handed a writable buffer.
        for (std::string l : lines) {
            EXPECT_EQ(parse_line(l.data()), 1) << l;
        }
        for (peer *p = Config.cache_peer; p; p = p->next)
            out.push_back(p);
        carpSetup();
        return out;
    }
};

// For "ab" the second step adds 97 rotated left by 19 and then 98 to the 97 already there. In the
// last case -1 plus its rotation, also -1, is -2, and adding 97 leaves 95, or 0x5f.
TEST_F(CarpTest, StringHashTakesBytesAsSigned)
{
    struct {
        const char *text;
        uint32_t hash;
        // clang-format off
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 97 + ((97u << 19) | (97u >> 13)) + 98},
        {"\x80", 0xffffff80u},   // -128
        {"\xff" "a", 0x5f},      // -1, then 'a' on top of ROTL(-1) = -1
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(carpHashText(c.text), c.hash) << c.text;
}

TEST_F(CarpTest, PeerHashesAgreeWithTheConfiguration)
{
    struct {
        const char *host;
        uint32_t hash;
    } cases[] = {
        {"127.0.0.11", 0x999f4994u},
        {"127.0.0.12", 0xc64b93f7u},
        {"parent.test", 0x5a181d3au},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(carpPeerHash(c.host), c.hash) << c.host;
        // A lone parent needs a factor of 1 for the factors to sum to 1. Reading it back shows
        // that the hash stored by the configuration is the one carpPeerHash gives.
        std::vector<peer *> p = parents({std::string("cache_peer ") + c.host + " parent 3128 0 carp-load-factor=1"});
        EXPECT_EQ(p[0]->carp.hash, c.hash) << c.host;
    }
}

// With 0.2, 0.3 and 0.5 the first multiplier is the cube root of 3 * 0.2, 0.843433. The second is
// the square root of 2 * 0.1 / 0.843433 + 0.843433 squared, 0.973912. The third divides 0.2 by the
// product of those two and adds 0.973912, giving 1.217390.
TEST_F(CarpTest, MultipliersFromFactors)
{
    struct {
        std::vector<const char *> factors;
        std::vector<double> multipliers;
    } cases[] = {
        {{"0.5", "0.5"}, {1.0, 1.0}},
        {{"0.25", "0.75"}, {0.707107, 1.414214}},
        {{"0.2", "0.3", "0.5"}, {0.843433, 0.973912, 1.217390}},
        {{"1.0"}, {1.0}},
        // A peer without a factor takes no part and gets 0.
        {{"0.5", nullptr, "0.5"}, {1.0, 0.0, 1.0}},
        // None has a factor: every multiplier is 1.
        {{nullptr, nullptr}, {1.0, 1.0}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines;
        for (size_t i = 0; i < c.factors.size(); i++) {
            std::string l = "cache_peer p" + std::to_string(i) + ".test parent 3128 0";
            // A null factor leaves the option off the line, so the peer is read with no factor of
            // its own.
            if (c.factors[i])
                l += std::string(" carp-load-factor=") + c.factors[i];
            lines.push_back(l);
        }
        std::vector<peer *> p = parents(lines);
        ASSERT_EQ(p.size(), c.multipliers.size());
        for (size_t i = 0; i < p.size(); i++)
            EXPECT_NEAR(p[i]->carp.load_multiplier, c.multipliers[i], 1e-6) << lines[0] << " #" << i;
    }
}

TEST_F(CarpTest, ChoiceFollowsTheModelAndMovesOnlyADownParentsUrls)
{
    // The sibling has no factor and must never be chosen, though it is in the same list.
    std::vector<peer *> p =
        parents({"cache_peer 127.0.0.11 parent 3128 0 carp-load-factor=0.2",
                 "cache_peer 127.0.0.12 parent 3128 0 carp-load-factor=0.3",
                 "cache_peer 127.0.0.13 parent 3128 0 carp-load-factor=0.5", "cache_peer 127.0.0.14 sibling 3128 0"});
    struct {
        int object;
        const char *parent;
    } model[] = {{0, "127.0.0.13"}, {1, "127.0.0.13"}, {2, "127.0.0.11"},
                 {3, "127.0.0.11"}, {4, "127.0.0.12"}, {5, "127.0.0.12"}};
    auto url = [](int i) { return "http://www.example.com/object/" + std::to_string(i); };
    for (const auto &m : model) {
        peer *got = carpSelectParentForUrl(url(m.object).c_str(), nullptr, nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->host, m.parent) << url(m.object);
    }

    std::map<int, peer *> before;
    std::map<peer *, int> share;
    // The choices with every parent usable are kept as the baseline for the run with one down.
    for (int i = 0; i < 300; i++) {
        before[i] = carpSelectParentForUrl(url(i).c_str(), nullptr, nullptr);
        share[before[i]]++;
    }
    EXPECT_EQ(share.size(), 3u); // every parent with a factor gets some
    peer *down = p[1];
    auto up = [](peer *x, request_t *) { return x->host[9] == '2' ? 0 : 1; };
    for (int i = 0; i < 300; i++) {
        peer *now = carpSelectParentForUrl(url(i).c_str(), nullptr, up);
        // URLs of the refused parent must go elsewhere, and the rest must stay put, since the
        // remaining scores have not changed.
        if (before[i] == down)
            EXPECT_NE(now, down) << url(i);
        else
            EXPECT_EQ(now, before[i]) << url(i);
    }
    // All down: no choice.
    EXPECT_EQ(carpSelectParentForUrl(url(1).c_str(), nullptr, [](peer *, request_t *) { return 0; }), nullptr);
}

TEST_F(CarpTest, ReportShowsHashesMultipliersAndShares)
{
    std::vector<peer *> p = parents({"cache_peer 127.0.0.11 parent 3128 0 carp-load-factor=0.25",
                                     "cache_peer 127.0.0.12 parent 3128 0 carp-load-factor=0.75"});
    // No fetches have been made yet, so the last column shows -1 in both rows.
    EXPECT_EQ(reportText(carpStatsPage), "                Hostname       Hash Multiplier     Factor     Actual\n"
                                         "              127.0.0.11   999f4994   0.707107   0.250000  -1.000000\n"
                                         "              127.0.0.12   c64b93f7   1.414214   0.750000  -1.000000\n");
    p[0]->stats.fetches = 1;
    p[1]->stats.fetches = 3;
    // Fetches of 1 and 3 give the second parent 3 / 4, equal to its factor; the first row ends in
    // 0.250000 twice, so only the second can match.
    EXPECT_NE(reportText(carpStatsPage).find("0.750000   0.750000\n"), std::string::npos);
}

} // namespace
