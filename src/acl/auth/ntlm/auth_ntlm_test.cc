// The NTLM scheme's pieces that the end-to-end tests cannot reach cheaply:
// the helper line a header gives (base64 only, never cut), when a reused
// challenge must change on the loop's clock, and the auth_param ntlm lines
// dumped so that they read back.
#include "auth_ntlm.h"

#include "clock.h"
#include "comm_testkit.h"
#include "config_testlib.h"
#include "globals.h"

#include <gtest/gtest.h>

using namespace commtest;

namespace {

TEST(NtlmHelperLine, OnlyWholeBase64BlobsMakeALine)
{
    const std::string longest(8191 - 4, 'A'); // "KK " + blob + newline fills what a helper reads
    struct Case {
        const char *command;
        std::string header; // "" stands for no header
        std::string line;   // "" when refused
    } cases[] = {
        {"YR", "", "YR\n"},
        {"YR", "NTLM", "YR\n"},
        {"YR", "NTLM TlRMTVNTUAABAAAAB7IIog==", "YR TlRMTVNTUAABAAAAB7IIog==\n"},
        {"KK", "ntlm  \t a+b/c=", "KK a+b/c=\n"},
        {"KK", "NTLM " + longest, "KK " + longest + "\n"},
        {"KK", "NTLM " + longest + "A", ""},
        {"KK", "NTLM abc def", ""},
        {"KK", "NTLM abc\r\nKK xyz", ""},
        {"KK", "NTLM abc\x01", ""},
        {"KK", "NTLM abc!", ""},
    };
    for (const Case &c : cases) {
        const char *header = c.header.empty() ? nullptr : c.header.c_str();
        EXPECT_EQ(authenticateNTLMHelperLine(c.command, header), c.line) << c.header.substr(0, 40);
    }
}

TEST(NtlmChallengeChange, ByUsesThenByLifetimeOnTheLoopClock)
{
    ntlmConfig cfg = {};
    cfg.max_challenge_reuses = 2;
    cfg.max_challenge_lifetime = 60;
    ntlmConfig *saved = ntlmcfg;
    ntlmcfg = &cfg;
    clockUpdate();
    ntlm_helper_state state = {};
    EXPECT_FALSE(authenticateNTLMChangeChallenge_p(&state)); // no challenge yet
    state.challenge_time = loop_time;
    state.times_given = 2; // given, then reused once: one reuse left
    EXPECT_FALSE(authenticateNTLMChangeChallenge_p(&state));
    state.times_given = 3;
    EXPECT_TRUE(authenticateNTLMChangeChallenge_p(&state));
    state.times_given = 1;
    clockAdvance(60);
    EXPECT_FALSE(authenticateNTLMChangeChallenge_p(&state));
    clockAdvance(1);
    EXPECT_TRUE(authenticateNTLMChangeChallenge_p(&state));
    ntlmcfg = saved;
}

class NtlmConfigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setUpProcess();
    }
};

TEST_F(NtlmConfigTest, DumpReadsBack)
{
    const std::string lines = "auth_param ntlm program /bin/sh -c true\n"
                              "auth_param ntlm children 3\n"
                              "auth_param ntlm max_challenge_reuses 4\n"
                              "auth_param ntlm max_challenge_lifetime 2 minutes\n"
                              "auth_param ntlm use_ntlm_negotiate on\n";
    const std::string dumped = "auth_param ntlm program /bin/sh -c true\n"
                               "auth_param ntlm children 3\n"
                               "auth_param ntlm max_challenge_reuses 4\n"
                               "auth_param ntlm max_challenge_lifetime 120 seconds\n"
                               "auth_param ntlm use_ntlm_negotiate on\n";
    ASSERT_EQ(parseText(lines), 0);
    EXPECT_EQ(dumpLinesOf(dumpAll(), "auth_param"), dumped);
    ASSERT_EQ(parseText(dumped), 0);
    EXPECT_EQ(dumpLinesOf(dumpAll(), "auth_param"), dumped);
    // Defaults, and no program line without a program.
    ASSERT_EQ(parseText("auth_param ntlm children 1\n"), 0);
    EXPECT_EQ(dumpLinesOf(dumpAll(), "auth_param"), "auth_param ntlm children 1\n"
                                                    "auth_param ntlm max_challenge_reuses 0\n"
                                                    "auth_param ntlm max_challenge_lifetime 60 seconds\n"
                                                    "auth_param ntlm use_ntlm_negotiate off\n");
    configFreeAll();
}

} // namespace
