// What a header value becomes in the user-agent and referer logs.
#include "agent_logs.h"

#include <gtest/gtest.h>

TEST(AgentLogs, ControlBytesAreEscapedBlanksAndQuotesStay)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"Mozilla/5.0 (X11; \"quoted\")", "Mozilla/5.0 (X11; \"quoted\")"},
        {"folded\r\n continued", "folded\\r\\n continued"},
        {"tab\there\x01\x7f", "tab%09here%01%7F"},
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(agentLogEscape(c.in), c.out) << c.in;
}
