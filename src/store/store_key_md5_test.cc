// Store keys: the digest inputs of public, private and varying keys, the
// hex forms, ordering and bucket selection, and lookups through them.
#include "store_testlib.h"

#include <set>
#include <string>

// Checks store keys at two levels: the StoreKey tests call the key functions directly, while the
// StoreTest ones create entries and look them up through their keys. Fixed hex digests pin the
// exact bytes hashed for public keys, so a change in their order or width shows up here.
// storeKeyToHex writes into one static buffer, so text that must outlive the next call is first
// copied into a std::string. Entries and requests are given back at the end of a test with
// storeUnlockObject and requestLinkDrop.
TEST(StoreKey, PublicKeyIsMd5OfMethodByteAndUrl)
{
    // MD5 of "\x01" "http://a/", computed independently.
    EXPECT_STREQ(storeKeyToHex(storeKeyPublicForUrl("http://a/", METHOD_GET)), "E96A5CA44E678F24C0EAFBF01ADE37DE");
    // The method takes part: HEAD of the same URL is another key.
    std::string get = storeKeyToHex(storeKeyPublicForUrl("http://a/", METHOD_GET));
    EXPECT_NE(get, storeKeyToHex(storeKeyPublicForUrl("http://a/", METHOD_HEAD)));
}

TEST(StoreKey, RequestKeyAddsTheVaryMark)
{
    request_t *r = storeTestRequest(METHOD_GET, "http://a/");
    EXPECT_STREQ(storeKeyToHex(storeKeyPublicForRequest(r)), "E96A5CA44E678F24C0EAFBF01ADE37DE");
    // The mark is hashed straight after the URL with no separator. The kept key from the call
    // above has the same method and URL, so only the has_vary comparison stops it from being
    // returned here.
    r->vary_headers = xstrdup("accept-encoding=\"gzip\"");
    EXPECT_STREQ(storeKeyToHex(storeKeyPublicForRequest(r)), "843AF65FE916A51ED3F7587B095D9913");
    // Keys made a moment ago are kept: whatever changed since still counts.
    EXPECT_STREQ(storeKeyToHex(storeKeyPublicForRequestMethod(r, METHOD_HEAD)),
                 storeKeyToHex(storeKeyPublicForUrl("http://a/accept-encoding=\"gzip\"", METHOD_HEAD)));
    // The kept keys hold their own copies of the mark, so freeing it leaves them intact. The
    // pointer must then be cleared, because the key function reads whatever a non-null
    // vary_headers points to.
    xrelease(r->vary_headers);
    r->vary_headers = nullptr;
    EXPECT_STREQ(storeKeyToHex(storeKeyPublicForRequest(r)), "E96A5CA44E678F24C0EAFBF01ADE37DE");
    r->vary_headers = xstrdup("");
    EXPECT_STREQ(storeKeyToHex(storeKeyPublicForRequest(r)), "E96A5CA44E678F24C0EAFBF01ADE37DE");
    request_t *other = storeTestRequest(METHOD_GET, "http://b/");
    EXPECT_STREQ(storeKeyToHex(storeKeyPublicForRequest(other)),
                 storeKeyToHex(storeKeyPublicForUrl("http://b/", METHOD_GET)));
    EXPECT_STREQ(storeKeyToHex(storeKeyPublicForRequestMethod(r, METHOD_HEAD)),
                 storeKeyToHex(storeKeyPublicForUrl("http://a/", METHOD_HEAD)));
    requestLinkDrop(other);
    requestLinkDrop(r);
}

TEST(StoreKey, PrivateKeysDependOnIdMethodAndUrl)
{
    // The next three keys each change one input of the first: id, method or URL. The fifth is
    // public, which hashes a single method byte and no id. A set size of 5 therefore means no two
    // digests were equal. Ids start at 1 because storeKeyPrivate asserts id > 0.
    std::set<std::string> keys;
    keys.insert(storeKeyToHex(storeKeyPrivate("http://a/", METHOD_GET, 1)));
    keys.insert(storeKeyToHex(storeKeyPrivate("http://a/", METHOD_GET, 2)));
    keys.insert(storeKeyToHex(storeKeyPrivate("http://a/", METHOD_HEAD, 1)));
    keys.insert(storeKeyToHex(storeKeyPrivate("http://b/", METHOD_GET, 1)));
    keys.insert(storeKeyToHex(storeKeyPublicForUrl("http://a/", METHOD_GET)));
    EXPECT_EQ(keys.size(), 5u);
}

TEST(StoreKey, HexRoundTripAndRefusal)
{
    const StoreKey k = storeKeyPublicForUrl("http://x/y", METHOD_GET);
    // Keys are values: computing another one leaves k as it was.
    const StoreKey other = storeKeyPublicForUrl("http://x/z", METHOD_GET);
    EXPECT_FALSE(k == other);
    std::string hex = storeKeyToHex(k);
    const std::optional<StoreKey> back = storeKeyFromHex(hex.c_str());
    // Stops the test on a refusal, since the optional is dereferenced below.
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == k);
    // Lower case is read too; anything that is not 32 hex digits is refused.
    for (char &c : hex)
        c = static_cast<char>(tolower(c));
    // An empty optional compares unequal to a key, so a refusal fails this check without a
    // dereference.
    EXPECT_TRUE(storeKeyFromHex(hex.c_str()) == k);
    // With 31 digits the low half of the last byte is the terminator, which is no hex digit, so
    // parsing stops without reading past it. A leading G fails on the first character. With 33
    // digits all 16 bytes parse, and then text[32] is '0' instead of the terminator.
    for (const char *bad : {"E96A5CA44E678F24C0EAFBF01ADE37D", "G96A5CA44E678F24C0EAFBF01ADE37DE", "",
                            "E96A5CA44E678F24C0EAFBF01ADE37DE0"})
        EXPECT_FALSE(storeKeyFromHex(bad)) << bad;
}

TEST(StoreKey, CompareBucketAndNull)
{
    // The 0x80 against 0x7F row needs unsigned bytes: as signed chars 0x80 would be -128 and sort
    // first.
    struct Row {
        unsigned char a0, b0;
        int want;
    } rows[] = {{0x00, 0x00, 0}, {0x01, 0x02, -1}, {0x80, 0x7F, 1}, {0xFF, 0x00, 1}};
    for (const Row &r : rows) {
        cache_key a[MD5_DIGEST_CHARS] = {}, b[MD5_DIGEST_CHARS] = {};
        a[15] = r.a0; // the last byte decides when the others are equal
        b[15] = r.b0;
        EXPECT_EQ(storeKeyCompare(a, b), r.want) << int(r.a0) << " vs " << int(r.b0);
    }
    cache_key k[MD5_DIGEST_CHARS] = {};
    const uint32_t word = 0x12345678;
    // Copied in host order, as storeKeyBucket reads it, so the result is the same on either byte
    // order: 0x12345678 & 0x1FFF is 0x1678, bucket 5752.
    memcpy(k, &word, sizeof(word));
    EXPECT_EQ(storeKeyBucket(k, 8192), 0x12345678u & 8191u);
    EXPECT_TRUE(storeKeyIsNull(null_key));
    // Four non-zero bytes at the front are enough to make the key differ from null_key.
    EXPECT_FALSE(storeKeyIsNull(storeKeyFromBytes(k)));
}

TEST_F(StoreTest, PrivateEntriesOfOneUrlNeverCollide)
{
    use_private_keys = 1;
    StoreEntry *a = storeTestEntry("http://a/");
    StoreEntry *b = storeTestEntry("http://a/");
    EXPECT_TRUE(EBIT_TEST(a->flags, KEY_PRIVATE));
    EXPECT_TRUE(EBIT_TEST(b->flags, KEY_PRIVATE));
    // URL and method are the same for both, so the difference comes from the id hashed ahead of
    // them.
    EXPECT_NE(storeKeyCompare(a->hash.key, b->hash.key), 0);
    EXPECT_EQ(storeGet(storeEntryKey(a)), a);
    EXPECT_EQ(storeGet(storeEntryKey(b)), b);
    // Neither entry is filed under the digest of method and URL alone, so a public lookup cannot
    // reach them.
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), nullptr);
    storeUnlockObject(a);
    storeUnlockObject(b);
}

TEST_F(StoreTest, HeadFindsTheGetEntry)
{
    StoreEntry *e = storeTestEntry("http://a/");
    // A private entry could not be found by the public lookups below, so there would be no point
    // in going on.
    ASSERT_FALSE(EBIT_TEST(e->flags, KEY_PRIVATE));
    request_t *head = storeTestRequest(METHOD_HEAD, "http://a/");
    request_t *post = storeTestRequest(METHOD_POST, "http://a/");
    // HEAD and GET hash to different keys, so this hit depends on the lookup trying the GET key
    // for a HEAD request as well. POST gets no such second chance.
    EXPECT_EQ(storeFindPublicByRequest(head), e);
    EXPECT_EQ(storeFindPublicByRequest(post), nullptr);
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), e);
    requestLinkDrop(head);
    requestLinkDrop(post);
    storeUnlockObject(e);
}

TEST_F(StoreTest, PublicKeyTakesOverAndOldHolderIsReleased)
{
    StoreEntry *old = storeTestEntry("http://a/");
    storeComplete(old);
    StoreEntry *fresh = storeTestEntry("http://a/");
    // The new fetch owns the public key; the old entry is private and,
    // being locked, only marked for release.
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), fresh);
    EXPECT_TRUE(EBIT_TEST(old->flags, KEY_PRIVATE));
    EXPECT_TRUE(EBIT_TEST(old->flags, RELEASE_REQUEST));
    storeUnlockObject(old);
    storeUnlockObject(fresh);
}

TEST_F(StoreTest, VaryingReplyGetsAMarkerAndAVariantKey)
{
    request_t *r = storeTestRequest(METHOD_GET, "http://a/");
    r->flags |= REQ_CACHABLE | REQ_HIERARCHICAL;
    r->vary_headers = xstrdup("accept-encoding=\"gzip\"");
    StoreEntry *e = storeCreateEntry("http://a/", "http://a/", REQ_CACHABLE, METHOD_GET); // private
    ASSERT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
    // The entry takes a link of its own, and the test still drops the one it holds in r.
    e->mem_obj->request = requestLinkAdd(r);
    e->mem_obj->vary_headers = xstrdup("accept-encoding=\"gzip\"");
    httpHeaderAddStr(&e->mem_obj->reply->header, HDR_VARY, "Accept-Encoding");
    storeSetPublicKey(e);
    // The variant lives under the key with the vary mark ...
    EXPECT_STREQ(storeKeyToHex(storeEntryKey(e)), "843AF65FE916A51ED3F7587B095D9913");
    // r carries the same mark as the entry, so its key is computed from the same method, URL and
    // mark.
    EXPECT_EQ(storeFindPublicByRequest(r), e);
    // ... and the plain key holds the marker that tells lookups to compute it.
    StoreEntry *marker = storeFindPublicByUrl("http://a/", METHOD_GET);
    ASSERT_NE(marker, nullptr);
    ASSERT_NE(marker, e);
    EXPECT_EQ(marker->store_status, STORE_OK);
    EXPECT_EQ(marker->mem_status, IN_MEMORY);
    char text[512] = {};
    // Reading one byte less than the buffer keeps its last zero as the terminator that the
    // std::string constructor needs.
    ASSERT_GT(memCopy(&marker->mem_obj->data, 0, text, sizeof(text) - 1), 0);
    const std::string reply(text);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Internal marker object\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Type: x-quarn-internal/vary\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Vary: Accept-Encoding\r\n"), std::string::npos) << reply;
    EXPECT_EQ(marker->expires, curtime + 100000);
    requestLinkDrop(r);
    storeUnlockObject(e);
}
