// The redirector's request line: five fields whatever the URL, the client's
// reverse name or the user name hold, so that a program splitting at
// blanks always finds the method fifth and the line ends where it should.
#include "redirect.h"

#include "comm_testkit.h"
#include "fqdncache.h"
#include "wordlist.h"

#include <arpa/inet.h>

using namespace commtest;

namespace {

TEST(RedirectLine, FieldsAreEscapedSoThatTheLineKeepsItsFiveFields)
{
    setUpProcess();
    fqdncacheInitialize();
    wordlist *names = nullptr;
    // A reverse name may hold any byte a name server sends.
    wordlistAppend(&names, "evil\tname\nGET 100%");
    ASSERT_EQ(fqdncacheAddEntryFromHosts("127.0.0.9", names), 0);
    wordlistFreeAll(&names);
    struct Case {
        const char *client;
        const char *url;
        const char *user;
        const char *line;
    } cases[] = {
        {"127.0.0.2", "http://a.test/x", nullptr, "http://a.test/x 127.0.0.2/- - GET\n"},
        {"127.0.0.2", "http://a.test/x", "", "http://a.test/x 127.0.0.2/- - GET\n"},
        {"127.0.0.2", "http://a.test/x", "fred smith", "http://a.test/x 127.0.0.2/- fred%20smith GET\n"},
        {"127.0.0.2", "http://a.test/a b\r\nc%41", "x", "http://a.test/a%20b%0D%0Ac%41 127.0.0.2/- x GET\n"},
        {"127.0.0.9", "http://a.test/", nullptr, "http://a.test/ 127.0.0.9/evil%09name%0AGET%20100%25 - GET\n"},
    };
    for (const Case &c : cases) {
        RedirectFacts f;
        f.url = c.url;
        inet_pton(AF_INET, c.client, &f.client_addr);
        f.user = c.user;
        f.method = "GET";
        EXPECT_EQ(std::string(redirectRequestLine(&f)), c.line);
    }
}

} // namespace
