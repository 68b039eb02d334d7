// Swap metadata: building, packing and unpacking the header of a cache file.
#include "store_swapmeta.h"

#include <cstring>

#include "MemObject.h"
#include "debug.h"
#include "store.h"
#include "store_key_md5.h"
#include "util.h"

template <class T>
static void metaPut(char *&p, T v)
{
    memcpy(p, &v, sizeof(v));
    p += sizeof(v);
}

template <class T>
static T metaGet(const char *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

storeSwapTLV **storeSwapTLVAdd(int type, const void *ptr, size_t len, storeSwapTLV **tail)
{
    storeSwapTLV *t = static_cast<storeSwapTLV *>(memTypeAlloc(MEM_SWAP_TLV));
    t->type = static_cast<char>(type);
    t->length = static_cast<int>(len);
    t->value = xmalloc(len);
    memcpy(t->value, ptr, len);
    *tail = t;
    return &t->next;
}

void storeSwapTLVFree(storeSwapTLV *list)
{
    while (storeSwapTLV *t = list) {
        list = t->next;
        xrelease(t->value);
        memTypeFree(t, MEM_SWAP_TLV);
    }
}

void storeMetaStdPack(char *p, const StoreEntry *e)
{
    // 32-bit times: the format is shared with every tool that reads cache
    // directories.
    metaPut<int32_t>(p, static_cast<int32_t>(e->timestamp));
    metaPut<int32_t>(p, static_cast<int32_t>(e->lastref));
    metaPut<int32_t>(p, static_cast<int32_t>(e->expires));
    metaPut<int32_t>(p, static_cast<int32_t>(e->lastmod));
    metaPut<int64_t>(p, e->swap_file_sz);
    metaPut<uint16_t>(p, e->refcount);
    metaPut<uint16_t>(p, e->flags);
}

void storeMetaStdGet(const char *p, bool old, StoreMetaStd *std)
{
    std->timestamp = metaGet<int32_t>(p);
    std->lastref = metaGet<int32_t>(p + 4);
    std->expires = metaGet<int32_t>(p + 8);
    std->lastmod = metaGet<int32_t>(p + 12);
    if (old) {
        std->swap_file_sz = metaGet<int32_t>(p + 16);
        std->refcount = metaGet<uint16_t>(p + 20);
        std->flags = metaGet<uint16_t>(p + 22);
    } else {
        std->swap_file_sz = metaGet<int64_t>(p + 16);
        std->refcount = metaGet<uint16_t>(p + 24);
        std->flags = metaGet<uint16_t>(p + 26);
    }
}

storeSwapTLV *storeSwapMetaBuild(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    assert(mem != nullptr);
    storeSwapTLV *list = nullptr;
    storeSwapTLV **tail = &list;
    const StoreKey key = storeEntryKey(e);
    tail = storeSwapTLVAdd(SWAP_META_KEY, key.bytes, sizeof(key.bytes), tail);
    char std[STORE_META_STD_SIZE];
    storeMetaStdPack(std, e);
    tail = storeSwapTLVAdd(SWAP_META_STD, std, sizeof(std), tail);
    // A file outlives the request: it never keeps a password of the URL.
    const char *url = storeUrlForLog(mem->url);
    tail = storeSwapTLVAdd(SWAP_META_URL, url, strlen(url) + 1, tail);
    if (mem->vary_headers)
        tail = storeSwapTLVAdd(SWAP_META_VARY, mem->vary_headers, strlen(mem->vary_headers) + 1, tail);
    return list;
}

char *storeSwapMetaPack(const storeSwapTLV *list, int *length)
{
    int buflen = 1 + sizeof(int32_t) + 1;
    for (const storeSwapTLV *t = list; t; t = t->next)
        buflen += 1 + sizeof(int32_t) + t->length;
    char *buf = static_cast<char *>(xmalloc(buflen));
    char *p = buf;
    *p++ = STORE_META_OK;
    metaPut<int32_t>(p, buflen);
    for (const storeSwapTLV *t = list; t; t = t->next) {
        *p++ = t->type;
        metaPut<int32_t>(p, t->length);
        memcpy(p, t->value, t->length);
        p += t->length;
    }
    *p++ = STORE_META_TRAILER;
    assert(p - buf == buflen);
    *length = buflen;
    return buf;
}

storeSwapTLV *storeSwapMetaUnpack(const char *buf, int buflen, int *hdr_len)
{
    *hdr_len = 0;
    const int lenfield = 1 + sizeof(int32_t);
    if (buflen < lenfield || buf[0] != STORE_META_OK)
        return nullptr;
    const int total = metaGet<int32_t>(buf + 1);
    *hdr_len = total;
    if (total <= lenfield)
        return nullptr;
    if (total > buflen)
        return nullptr; // not all here: never read past what was read
    storeSwapTLV *list = nullptr;
    storeSwapTLV **tail = &list;
    int off = lenfield;
    while (total - off > lenfield) {
        const int type = static_cast<unsigned char>(buf[off]);
        const int length = metaGet<int32_t>(buf + off + 1);
        if (type < 1 || type > SWAP_META_END) {
            debug(20, 0, "storeSwapMetaUnpack: bad type (%d)!\n", type);
            break;
        }
        if (length < 0 || length > 65536) {
            debug(20, 0, "storeSwapMetaUnpack: insane length (%d)!\n", length);
            break;
        }
        if (off + lenfield + length > total) {
            debug(20, 0, "storeSwapMetaUnpack: overflow!\n");
            debug(20, 0, "\ttype=%d, length=%d, buflen=%d, offset=%d\n", type, length, total, off);
            break;
        }
        tail = storeSwapTLVAdd(type, buf + off + lenfield, length, tail);
        off += lenfield + length;
    }
    return list;
}

bool storeSwapMetaStdUnpack(const storeSwapTLV *t, StoreMetaStd *std)
{
    const char *p = static_cast<const char *>(t->value);
    if (t->type == SWAP_META_STD && t->length == STORE_META_STD_SIZE)
        storeMetaStdGet(p, false, std);
    else if (t->type == SWAP_META_STD_OLD && t->length == STORE_META_STD_OLD_SIZE)
        storeMetaStdGet(p, true, std);
    else
        return false;
    return true;
}
