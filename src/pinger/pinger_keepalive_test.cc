// The pinger's keep-alive, on the real clock (it is another program): a
// zero-length datagram at once and then every ten seconds of silence, and
// the pinger gone within one more period once the server has closed its end
// (a datagram channel shows no end of file; only the failed keep-alive
// tells). Kept apart from the other pinger tests so that its waiting runs
// beside them.
#include "pinger_testkit.h"
#include "util.h"

using namespace pingertest;

namespace {

TEST(PingerKeepAlive, EveryTenSecondsUntilTheServerIsGone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the pinger needs root for its raw socket";
    setUpProcess();
    xrelease(Config.cache_effective_user);
    Config.cache_effective_user = nullptr; // run it as root
    Pinger p;
    ASSERT_TRUE(p.start());
    long long started = nowMsec();
    ASSERT_EQ(p.receive(2000), 0) << "no keep-alive at start";
    long long first = nowMsec();
    EXPECT_LT(first - started, 1500);
    ASSERT_EQ(p.receive(13000), 0) << "no second keep-alive";
    long long second = nowMsec();
    EXPECT_GE(second - first, 9500);
    EXPECT_LE(second - first, 11500);

    comm_close(p.fd);
    p.fd = -1;
    EXPECT_EQ(waitExitWithin(p.pid, 13000), 1);
    long long gone = nowMsec();
    EXPECT_LE(gone - second, 11500);
    p.pid = -1;
}

} // namespace
