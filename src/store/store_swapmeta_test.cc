// Swap metadata: the exact bytes of a header, and unpacking that never
// reads past what was read and stops at the first bad TLV.
#include "store_swapmeta.h"

#include <cstring>
#include <string>

#include "store_testlib.h"

namespace {

std::string bytesOf(const void *p, size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

template <class T>
std::string le(T v)
{
    return bytesOf(&v, sizeof(v));
}

TEST_F(StoreTest, HeaderBytesAreKeyStdUrlInOrder)
{
    StoreEntry *e = storeTestEntry("h");
    e->timestamp = 1000;
    e->lastref = 2000;
    e->expires = -1;
    e->lastmod = 3000;
    e->swap_file_sz = 0;
    e->refcount = 7;
    e->swap_status = SWAPOUT_WRITING;
    storeSwapTLV *list = storeSwapMetaBuild(e);
    int len = 0;
    char *buf = storeSwapMetaPack(list, &len);
    storeSwapTLVFree(list);
    // 1 + 4 + (5 + 16) + (5 + 28) + (5 + 2) + 1
    ASSERT_EQ(len, 67);
    const StoreKey key = storeEntryKey(e);
    std::string want = std::string("\x03") + le<int32_t>(67);
    want += std::string("\x03") + le<int32_t>(16) + bytesOf(key.bytes, 16);
    want += std::string("\x09") + le<int32_t>(28) + le<int32_t>(1000) + le<int32_t>(2000) + le<int32_t>(-1) +
            le<int32_t>(3000) + le<int64_t>(0) + le<uint16_t>(7) + le<uint16_t>(e->flags);
    want += std::string("\x04") + le<int32_t>(2) + std::string("h\0", 2);
    want += "\x0a";
    EXPECT_EQ(bytesOf(buf, len), want);
    xrelease(buf);
    e->swap_status = SWAPOUT_NONE;
    storeUnlockObject(e);
}

TEST_F(StoreTest, StoredUrlsCarryNoPasswordAndVaryIsKept)
{
    StoreEntry *e = storeTestEntry("http://user:secret@host/p");
    e->mem_obj->vary_headers = xstrdup("accept-encoding=\"gzip\"");
    storeSwapTLV *list = storeSwapMetaBuild(e);
    int len = 0;
    char *buf = storeSwapMetaPack(list, &len);
    storeSwapTLVFree(list);
    EXPECT_EQ(bytesOf(buf, len).find("secret"), std::string::npos);
    int hdr_len = 0;
    storeSwapTLV *back = storeSwapMetaUnpack(buf, len, &hdr_len);
    EXPECT_EQ(hdr_len, len);
    std::string types;
    for (storeSwapTLV *t = back; t; t = t->next)
        types += std::to_string(t->type) + ",";
    EXPECT_EQ(types, "3,9,4,8,");
    EXPECT_STREQ(static_cast<const char *>(back->next->next->value), "http://host/p");
    StoreMetaStd std;
    EXPECT_TRUE(storeSwapMetaStdUnpack(back->next, &std));
    EXPECT_EQ(std.refcount, e->refcount);
    storeSwapTLVFree(back);
    xrelease(buf);
    storeUnlockObject(e);
}

// A header of the given TLVs, written by hand.
std::string header(const std::string &tlvs, int total_adjust = 0)
{
    const int32_t total = static_cast<int32_t>(1 + 4 + tlvs.size() + 1) + total_adjust;
    return std::string("\x03") + le<int32_t>(total) + tlvs + "\x0a";
}

// A TLV whose length field says length, whatever the value holds.
std::string tlvLen(int type, const std::string &value, int32_t length)
{
    return std::string(1, static_cast<char>(type)) + le<int32_t>(length) + value;
}

std::string tlv(int type, const std::string &value)
{
    return tlvLen(type, value, static_cast<int32_t>(value.size()));
}

TEST(SwapMetaUnpack, BadInputEndsTheListNeverReadsPastTheBuffer)
{
    const std::string key(16, 'k');
    struct Row {
        const char *what;
        std::string bytes;
        int buflen;       // bytes handed over (-1: all)
        int want_tlvs;    // -1: NULL
        int want_hdr_len; // -2: the header's own length
    } rows[] = {
        {"good", header(tlv(3, key) + tlv(4, std::string("u\0", 2))), -1, 2, -2},
        {"not a header", "\x05" + header(tlv(3, key)).substr(1), -1, -1, 0},
        {"too short to hold a length", "\x03\x01", -1, -1, 0},
        {"no TLVs", header(""), -1, -1, 6},
        {"longer than what was read", header(tlv(3, key)), 10, -1, -2},
        {"bad type keeps the ones before", header(tlv(3, key) + tlv(42, "x")), -1, 1, -2},
        {"insane length", header(tlv(3, key) + tlvLen(4, "", 70000)), -1, 1, -2},
        {"negative length", header(tlv(3, key) + tlvLen(4, "", -5)), -1, 1, -2},
        {"value past the end", header(tlv(3, key) + tlvLen(4, "abc", 30)), -1, 1, -2},
        {"negative total", "\x03" + le<int32_t>(-100) + tlv(3, key), -1, -1, -100},
    };
    for (const Row &r : rows) {
        const int buflen = r.buflen < 0 ? static_cast<int>(r.bytes.size()) : r.buflen;
        // A copy of exactly buflen bytes: ASan sees any read past it.
        char *buf = static_cast<char *>(malloc(buflen));
        memcpy(buf, r.bytes.data(), buflen);
        int hdr_len = 12345;
        storeSwapTLV *list = storeSwapMetaUnpack(buf, buflen, &hdr_len);
        int n = 0;
        for (storeSwapTLV *t = list; t; t = t->next)
            n++;
        EXPECT_EQ(list ? n : -1, r.want_tlvs) << r.what;
        const int want_hdr = r.want_hdr_len == -2 ? static_cast<int>(r.bytes.size()) : r.want_hdr_len;
        EXPECT_EQ(hdr_len, want_hdr) << r.what;
        storeSwapTLVFree(list);
        free(buf);
    }
}

TEST(SwapMetaUnpack, StdFieldsOfBothSizes)
{
    std::string std28 = le<int32_t>(1) + le<int32_t>(2) + le<int32_t>(3) + le<int32_t>(4) + le<int64_t>(1LL << 33) +
                        le<uint16_t>(5) + le<uint16_t>(6);
    std::string std24 = le<int32_t>(1) + le<int32_t>(2) + le<int32_t>(3) + le<int32_t>(4) + le<int32_t>(99) +
                        le<uint16_t>(5) + le<uint16_t>(6);
    storeSwapTLV t28 = {SWAP_META_STD, 28, std28.data(), nullptr};
    storeSwapTLV t24 = {SWAP_META_STD_OLD, 24, std24.data(), nullptr};
    storeSwapTLV wrong = {SWAP_META_STD, 24, std24.data(), nullptr};
    StoreMetaStd s;
    ASSERT_TRUE(storeSwapMetaStdUnpack(&t28, &s));
    EXPECT_EQ(s.swap_file_sz, 1LL << 33);
    EXPECT_EQ(s.lastmod, 4);
    EXPECT_EQ(s.flags, 6);
    ASSERT_TRUE(storeSwapMetaStdUnpack(&t24, &s));
    EXPECT_EQ(s.swap_file_sz, 99);
    EXPECT_EQ(s.refcount, 5);
    EXPECT_FALSE(storeSwapMetaStdUnpack(&wrong, &s));
}

} // namespace
