#include "internal.h"

#include "HttpReply.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "errorpage.h"
#include "store_testlib.h"
#include "wordlist.h"

#include <string>

namespace {

class InternalTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        configApplyDefaults();
        setConfigString(&Config.visible_hostname, "Proxy.Example.NET");
    }
    void TearDown() override
    {
        errorClearPages();
        StoreTest::TearDown();
    }
};

TEST_F(InternalTest, Paths)
{
    struct {
        const char *path;
        int internal;
        int is_static;
    } cases[] = {
        {"/quarn-internal-static/icons/dir.png", 1, 1},
        {"/quarn-internal-staticky", 1, 1},
        {"/quarn-internal-dynamic/netdb", 1, 0},
        {"/quarn-internal-periodic/store_digest", 1, 0},
        {"/quarn-internal", 0, 0},
        {"/x/quarn-internal-static/", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(internalIsInternalPath(c.path), c.internal) << c.path;
        EXPECT_EQ(internalIsStaticPath(c.path), c.is_static) << c.path;
    }
}

TEST_F(InternalTest, OwnHostnames)
{
    EXPECT_STREQ(internalOwnHostname(), "proxy.example.net");
    EXPECT_TRUE(internalIsOwnHostname("proxy.example.net"));
    EXPECT_FALSE(internalIsOwnHostname("Proxy.Example.NET"));
    EXPECT_FALSE(internalIsOwnHostname("alias"));
    wordlistAppend(&Config.hostname_aliases, "alias");
    EXPECT_TRUE(internalIsOwnHostname("alias"));
    EXPECT_FALSE(internalIsOwnHostname("alias.example.net"));
    wordlistFreeAll(&Config.hostname_aliases);
}

TEST_F(InternalTest, DigestPlaceholderAndUnknownPaths)
{
    const char *src = getenv("QUARN_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    setConfigString(&Config.error_directory, (std::string(src) + "/etc/errors").c_str());
    errorLoadPages();

    const char *digest = "http://proxy.example.net:3128/quarn-internal-periodic/store_digest";
    request_t *r = storeTestRequest(METHOD_GET, digest);
    StoreEntry *e = storeTestEntry(digest);
    internalStart(r, e);
    EXPECT_EQ(e->store_status, STORE_OK);
    const HttpReply *rep = e->mem_obj->reply;
    EXPECT_EQ(rep->sline.status, HTTP_NOT_FOUND);
    EXPECT_STREQ(httpHeaderStrValue(&rep->header, HDR_CONTENT_TYPE), "text/plain");
    EXPECT_EQ(rep->last_modified, curtime);
    const char msg[] = "This cache is currently building its digest.\n";
    EXPECT_EQ(rep->content_length, static_cast<int64_t>(sizeof(msg) - 1));
    EXPECT_EQ(e->mem_obj->inmem_hi, rep->hdr_sz + rep->content_length);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH));
    requestLinkDrop(r);
    storeUnlockObject(e);

    const char *other = "http://u:pw@proxy.example.net:3128/quarn-internal-static/nothing";
    LogCapture log(76, 1);
    r = storeTestRequest(METHOD_GET, other);
    e = storeTestEntry(other);
    internalStart(r, e);
    EXPECT_EQ(e->mem_obj->reply->sline.status, HTTP_NOT_FOUND);
    EXPECT_STREQ(httpHeaderStrValue(&e->mem_obj->reply->header, HDR_X_QUARN_ERROR), "ERR_INVALID_REQ 0");
    EXPECT_NE(log.text().find("internalStart: unknown request:\n"), std::string::npos);
    EXPECT_EQ(log.text().find("pw"), std::string::npos) << log.text();
    requestLinkDrop(r);
    storeUnlockObject(e);
}

} // namespace
