// DNS message codec: query building and reply unpacking (RFC 1035 wire
// format). Replies come from the network, so every read is checked against
// the message length before it happens; only caller mistakes are asserted.
#include "rfc1035.h"

#include "util.h"
#include "xassert.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Outcome of the latest reply parse. rfc1035ReplyParse resets both once the header is read; the
// text points at literals that must not be freed.
int rfc1035LastError = 0;
const char *rfc1035LastErrorText = nullptr;

// A name is followed through at most this many compression pointers, so a
// pointer aimed at itself ends instead of recursing forever.
static const int RFC1035_MAXPTRDEPTH = 64;

// Codes 0 to 5 are response codes from the header. Codes without a case, such as 6, keep their
// number but get the generic text.
void rfc1035NoteError(int n)
{
    rfc1035LastError = n;
    switch (n) {
    case 0:
        rfc1035LastErrorText = "No error condition";
        break;
    case 1:
        rfc1035LastErrorText = "Format Error: The name server was unable to interpret the query.";
        break;
    case 2:
        rfc1035LastErrorText = "Server Failure: The name server was unable to process this query.";
        break;
    case 3:
        rfc1035LastErrorText = "Name Error: The domain name does not exist.";
        break;
    case 4:
        rfc1035LastErrorText = "Not Implemented: The name server does not support the requested kind of query.";
        break;
    case 5:
        rfc1035LastErrorText = "Refused: The name server refuses to perform the specified operation.";
        break;
    case RFC1035_UNPACK_ERROR:
        rfc1035LastErrorText = "The DNS reply message is corrupt or could not be safely parsed.";
        break;
    default:
        rfc1035LastErrorText = "Unknown Error";
        break;
    }
}

// Goes through memcpy because fields after a variable-length name can sit at odd addresses. Bounds
// are the caller's concern.
static void put16(char *buf, uint16_t v)
{
    v = htons(v);
    memcpy(buf, &v, 2);
}

static uint16_t get16(const char *buf)
{
    uint16_t v;
    memcpy(&v, buf, 2);
    return ntohs(v);
}

static uint32_t get32(const char *buf)
{
    uint32_t v;
    memcpy(&v, buf, 4);
    return ntohl(v);
}

size_t rfc1035HeaderPack(char *buf, size_t sz, const rfc1035_header_t *hdr)
{
    xassert(sz >= 12);
    // Nothing here masks the fields, so opcode and rcode must fit in four bits or they spill into
    // their neighbours. A query with only rd set gives 0x0100.
    unsigned short t = 0;
    t |= hdr->qr << 15;
    t |= hdr->opcode << 11;
    t |= hdr->aa << 10;
    t |= hdr->tc << 9;
    t |= hdr->rd << 8;
    t |= hdr->ra << 7;
    t |= hdr->rcode;
    put16(buf, hdr->id);
    put16(buf + 2, t);
    put16(buf + 4, hdr->qdcount);
    put16(buf + 6, hdr->ancount);
    put16(buf + 8, hdr->nscount);
    put16(buf + 10, hdr->arcount);
    return 12;
}

// A null or empty label writes the single zero byte that ends a name. Success is at least 1 byte,
// so 0 can only mean too small a buffer. Overlong labels are cut, not refused.
size_t rfc1035LabelPack(char *buf, size_t sz, const char *label)
{
    size_t len = label ? strlen(label) : 0;
    if (label)
        xassert(!strchr(label, '.'));
    if (len > RFC1035_MAXLABELSZ)
        len = RFC1035_MAXLABELSZ;
    if (sz < len + 1)
        return 0;
    *buf = (char)len;
    if (len)
        memcpy(buf + 1, label, len);
    return len + 1;
}

size_t rfc1035NamePack(char *buf, size_t sz, const char *name)
{
    size_t off = 0;
    const char *p = name;
    while (*p) {
        size_t n = strcspn(p, ".");
        if (n > 0) {
            char label[RFC1035_MAXLABELSZ + 1];
            xstrcopy(label, p, (n > RFC1035_MAXLABELSZ ? RFC1035_MAXLABELSZ : n) + 1);
            size_t w = rfc1035LabelPack(buf + off, sz - off, label);
            if (w == 0)
                return 0;
            off += w;
        }
        p += n;
        if (*p == '.')
            ++p;
    }
    size_t w = rfc1035LabelPack(buf + off, sz - off, nullptr);
    if (w == 0)
        return 0;
    off += w;
    xassert(off <= sz);
    return off;
}

size_t rfc1035QuestionPack(char *buf, size_t sz, const char *name, unsigned short type, unsigned short _class)
{
    size_t off = rfc1035NamePack(buf, sz, name);
    if (off == 0 || sz - off < 4)
        return 0;
    put16(buf + off, type);
    put16(buf + off + 2, _class);
    off += 4;
    xassert(off <= sz);
    return off;
}

// Returns the packet length, or 0 when the name is too long or the buffer too small for the
// question. For a.b that is 12 + 5 + 4 = 21 bytes. The optional query receives the name as given,
// to compare with the reply's question later.
static size_t rfc1035BuildQuery(const char *name, unsigned short type, char *buf, size_t sz, unsigned short qid,
                                rfc1035_question_t *query)
{
    xassert(sz >= RFC1035_HEADER_SZ);
    // The reply's question is decoded into a buffer of this size and must
    // compare equal to what we sent.
    if (strlen(name) >= RFC1035_MAXHOSTNAMESZ)
        return 0;
    rfc1035_header_t h;
    memset(&h, 0, sizeof(h));
    h.id = qid;
    h.qr = 0;
    h.rd = 1;
    h.opcode = 0;
    h.qdcount = 1;
    size_t offset = rfc1035HeaderPack(buf, sz, &h);
    size_t q = rfc1035QuestionPack(buf + offset, sz - offset, name, type, RFC1035_CLASS_IN);
    if (q == 0)
        return 0;
    offset += q;
    if (query) {
        query->qtype = type;
        query->qclass = RFC1035_CLASS_IN;
        xstrcopy(query->name, name, sizeof(query->name));
    }
    xassert(offset <= sz);
    return offset;
}

size_t rfc1035BuildAQuery(const char *hostname, char *buf, size_t sz, unsigned short qid, rfc1035_question_t *query)
{
    return rfc1035BuildQuery(hostname, RFC1035_TYPE_A, buf, sz, qid, query);
}

size_t rfc1035BuildPTRQuery(struct in_addr addr, char *buf, size_t sz, unsigned short qid, rfc1035_question_t *query)
{
    char rev[32];
    unsigned int i = ntohl(addr.s_addr);
    snprintf(rev, sizeof(rev), "%u.%u.%u.%u.in-addr.arpa.", i & 255, (i >> 8) & 255, (i >> 16) & 255, (i >> 24) & 255);
    return rfc1035BuildQuery(rev, RFC1035_TYPE_PTR, buf, sz, qid, query);
}

void rfc1035PutQueryId(char *buf, unsigned short qid)
{
    put16(buf, qid);
}

int rfc1035HeaderUnpack(const char *buf, size_t sz, unsigned int *off, rfc1035_header_t *h)
{
    xassert(*off == 0);
    if (sz < RFC1035_HEADER_SZ)
        return 1;
    h->id = get16(buf);
    unsigned short t = get16(buf + 2);
    h->qr = (t >> 15) & 0x01;
    h->opcode = (t >> 11) & 0x0F;
    h->aa = (t >> 10) & 0x01;
    h->tc = (t >> 9) & 0x01;
    h->rd = (t >> 8) & 0x01;
    h->ra = (t >> 7) & 0x01;
    h->rcode = t & 0x0F;
    h->qdcount = get16(buf + 4);
    h->ancount = get16(buf + 6);
    h->nscount = get16(buf + 8);
    h->arcount = get16(buf + 10);
    *off = RFC1035_HEADER_SZ;
    return 0;
}

// On success *off ends just past the name's bytes in the record, even when the name continues
// elsewhere through a pointer. On failure (1) name and *off may be half updated. counter, if
// given, grows by each label's length plus one: 13 for host.example.
int rfc1035NameUnpack(const char *buf, size_t sz, unsigned int *off, unsigned short *counter, char *name, size_t ns,
                      int rdepth)
{
    xassert(ns > 0);
    size_t no = 0; // bytes of name used; never above ns
    for (;;) {
        if (*off >= sz)
            return 1;
        unsigned char c = (unsigned char)buf[*off];
        if (c >= 192) {
            if (rdepth > RFC1035_MAXPTRDEPTH)
                return 1;
            // Both pointer bytes must be inside the message. Nothing needs to
            // follow them: a record may end the message with a pointer.
            if ((size_t)*off + 2 > sz)
                return 1;
            // Drops the two marker bits: C0 0C gives 12, the first byte after the header, where
            // the question's name starts. ptr is a separate offset, so the recursion does not move
            // the caller's.
            unsigned int ptr = get16(buf + *off) & 0x3FFF;
            *off += 2;
            if (ptr >= sz)
                return 1;
            // The target writes from the end of what we have so far; at
            // least its terminating NUL must fit.
            if (no >= ns)
                return 1;
            return rfc1035NameUnpack(buf, sz, &ptr, counter, name + no, ns - no, rdepth + 1);
        }
        if (c >= 64)
            return 1; // extended and reserved label types
        (*off)++;
        size_t len = c;
        if (len == 0)
            break;
        // The label and its dot must fit; the message must hold at least one
        // byte after the label (the rest of the name).
        if (len + 1 > ns - no)
            return 1;
        if ((size_t)*off + len >= sz)
            return 1;
        memcpy(name + no, buf + *off, len);
        *off += len;
        no += len;
        name[no++] = '.';
        if (counter)
            *counter += len + 1;
    }
    // Each label was stored with a dot after it, and the last dot becomes the NUL. That is why a
    // 3-letter label fits a 4-byte buffer.
    if (no)
        name[no - 1] = '\0';
    else
        name[0] = '\0';
    return 0;
}

int rfc1035QuestionUnpack(const char *buf, size_t sz, unsigned int *off, rfc1035_question_t *q)
{
    // The name has to be decoded first, because that moves *off to the 4 bytes of type and class
    // checked next.
    if (rfc1035NameUnpack(buf, sz, off, nullptr, q->name, sizeof(q->name), 0) || (size_t)*off + 4 > sz) {
        memset(q, 0, sizeof(*q));
        return 1;
    }
    q->qtype = get16(buf + *off);
    q->qclass = get16(buf + *off + 2);
    *off += 4;
    return 0;
}

// On success rdata is a fresh allocation the record owns, released by rfc1035RRDestroy; on failure
// the record is zeroed and holds no pointer.
int rfc1035RRUnpack(const char *buf, size_t sz, unsigned int *off, rfc1035_record_t *rr)
{
    if (rfc1035NameUnpack(buf, sz, off, nullptr, rr->name, sizeof(rr->name), 0) || (size_t)*off + 10 > sz) {
        memset(rr, 0, sizeof(*rr));
        return 1;
    }
    rr->type = get16(buf + *off);
    rr->_class = get16(buf + *off + 2);
    rr->ttl = get32(buf + *off + 4);
    unsigned short rdlength = get16(buf + *off + 8);
    *off += 10;
    if ((size_t)*off + rdlength > sz) {
        memset(rr, 0, sizeof(*rr));
        return 1;
    }
    if (rr->type == RFC1035_TYPE_PTR) {
        rr->rdata = (char *)xmalloc(RFC1035_MAXHOSTNAMESZ);
        rr->rdlength = 0;
        // A PTR name may point elsewhere in the message, so it is expanded to text while the whole
        // message is at hand. The separate rdep lets *off advance by the length on the wire; a
        // name running past that length is rejected.
        unsigned int rdep = *off;
        if (rfc1035NameUnpack(buf, sz, &rdep, &rr->rdlength, rr->rdata, RFC1035_MAXHOSTNAMESZ, 0) ||
            rdep > *off + rdlength) {
            xrelease(rr->rdata);
            memset(rr, 0, sizeof(*rr));
            return 1;
        }
    } else {
        rr->rdlength = rdlength;
        rr->rdata = (char *)xmalloc(rdlength);
        if (rdlength)
            memcpy(rr->rdata, buf + *off, rdlength);
    }
    *off += rdlength;
    xassert(*off <= sz);
    return 0;
}

// n is the number of slots allocated, not of records read, so slots left zeroed after an early
// stop are covered too.
void rfc1035RRDestroy(rfc1035_record_t *rr, int n)
{
    xassert(n > 0);
    xassert(rr != nullptr);
    while (n-- > 0)
        xrelease(rr[n].rdata);
    xrelease(rr);
}

void rfc1035ReplyFree(rfc1035_reply_t *reply)
{
    if (!reply)
        return;
    xrelease(reply->questions);
    if (reply->answers && reply->ancount > 0)
        rfc1035RRDestroy(reply->answers, reply->ancount);
    xrelease(reply);
}

// Returns the number of records read, 0 for a reply without answers, or a negative code. *answer
// is also set when the server reports an error, so the caller can match the question and must free
// the reply; it is null when parsing fails.
int rfc1035ReplyParse(const char *buf, size_t sz, rfc1035_reply_t **answer)
{
    *answer = nullptr;
    rfc1035_reply_t *msg = (rfc1035_reply_t *)xcalloc(1, sizeof(*msg));
    unsigned int off = 0;
    rfc1035_header_t h;
    if (rfc1035HeaderUnpack(buf, sz, &off, &h)) {
        rfc1035NoteError(RFC1035_UNPACK_ERROR);
        rfc1035ReplyFree(msg);
        return -RFC1035_UNPACK_ERROR;
    }
    *static_cast<rfc1035_header_t *>(msg) = h;
    // ancount is the size of the answer array, 0 until it exists: it never
    // exceeds what the message could hold.
    msg->ancount = 0;
    rfc1035LastError = 0;
    rfc1035LastErrorText = nullptr;
    // Our queries carry exactly one question; any other reply is not theirs.
    if (h.qdcount != 1) {
        rfc1035NoteError(RFC1035_UNPACK_ERROR);
        rfc1035ReplyFree(msg);
        return -RFC1035_UNPACK_ERROR;
    }
    msg->questions = (rfc1035_question_t *)xcalloc(1, sizeof(rfc1035_question_t));
    if (rfc1035QuestionUnpack(buf, sz, &off, &msg->questions[0])) {
        rfc1035NoteError(RFC1035_UNPACK_ERROR);
        rfc1035ReplyFree(msg);
        return -RFC1035_UNPACK_ERROR;
    }
    *answer = msg;
    if (h.rcode) {
        rfc1035NoteError(h.rcode);
        return -(int)h.rcode;
    }
    if (h.ancount == 0)
        return 0;
    // A record takes at least 11 bytes (root name and the fixed fields), so
    // a small forged message cannot make us allocate 65535 records.
    size_t fit = (sz - off) / 11;
    // With 100 bytes left fit is 9: a claim of 500 answers gets 9 slots, a claim of 2 gets 2. When
    // fit is 0 one slot is still made, which cannot be filled, and the error path below follows.
    unsigned short slots = h.ancount < fit ? h.ancount : (unsigned short)(fit ? fit : 1);
    msg->answers = (rfc1035_record_t *)xcalloc(slots, sizeof(rfc1035_record_t));
    msg->ancount = slots;
    int nr = 0;
    for (int i = 0; i < slots; ++i) {
        if (off >= sz)
            break;
        // Where the next record starts is unknown once one fails to decode, so reading stops and
        // the records before it are kept.
        if (rfc1035RRUnpack(buf, sz, &off, &msg->answers[i]))
            break;
        nr++;
    }
    if (nr == 0) {
        // A reply that claims answers but carries none we can read.
        *answer = nullptr;
        rfc1035NoteError(RFC1035_UNPACK_ERROR);
        rfc1035ReplyFree(msg);
        return -RFC1035_UNPACK_ERROR;
    }
    // May be less than ancount, which stays the slot count for rfc1035ReplyFree; slots past nr are
    // zeroed.
    return nr;
}

static size_t nameLengthWithoutDot(const char *s)
{
    size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '.')
        n--;
    return n;
}

// Zero means equal. A PTR query's stored name ends in a dot that a decoded one normally lacks, so
// one trailing dot is ignored: 23 and 22 characters both count as 22. Case is ignored too, as DNS
// names require.
int rfc1035QuestionDiffers(const rfc1035_question_t *a, const rfc1035_question_t *b)
{
    if (a->qtype != b->qtype || a->qclass != b->qclass)
        return 1;
    size_t la = nameLengthWithoutDot(a->name);
    size_t lb = nameLengthWithoutDot(b->name);
    if (la != lb)
        return 1;
    return strncasecmp(a->name, b->name, la) != 0;
}
