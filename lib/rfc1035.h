// DNS message codec: builds one-question A and PTR queries and unpacks
// replies into plain records. Stateless except for the last error number and
// text; every read is bounded by the message length.
#ifndef QUARN_LIB_RFC1035_H
#define QUARN_LIB_RFC1035_H

#include <cstddef>
#include <netinet/in.h>

#define RFC1035_MAXHOSTNAMESZ 250 // name buffers, including the NUL
#define RFC1035_MAXLABELSZ 63
#define RFC1035_HEADER_SZ 12
#define RFC1035_TYPE_A 1
#define RFC1035_TYPE_CNAME 5
#define RFC1035_TYPE_PTR 12
#define RFC1035_CLASS_IN 1
#define RFC1035_UNPACK_ERROR 15 // the reply could not be safely parsed

struct rfc1035_header_t {
    unsigned short id;
    unsigned int qr : 1;
    unsigned int opcode : 4;
    unsigned int aa : 1;
    unsigned int tc : 1;
    unsigned int rd : 1;
    unsigned int ra : 1;
    unsigned int rcode : 4;
    unsigned short qdcount;
    unsigned short ancount;
    unsigned short nscount;
    unsigned short arcount;
};

struct rfc1035_question_t {
    char name[RFC1035_MAXHOSTNAMESZ];
    unsigned short qtype;
    unsigned short qclass;
};

// rdata is owned by the record (xmalloc'd), NULL in a zeroed record. For PTR
// records it holds the decoded name and rdlength counts its characters and
// dots; for every other type it is the raw wire data.
struct rfc1035_record_t {
    char name[RFC1035_MAXHOSTNAMESZ];
    unsigned short type;
    unsigned short _class;
    unsigned int ttl;
    unsigned short rdlength;
    char *rdata;
};

// A parsed reply: the header fields, then the sections. Owned by the
// caller of rfc1035ReplyParse and released with rfc1035ReplyFree. questions
// has qdcount entries (or is NULL), answers has ancount entries of which
// only the first "result" ones are filled; ancount is the header's count cut
// to the number of records the message can hold.
struct rfc1035_reply_t : rfc1035_header_t {
    rfc1035_question_t *questions;
    rfc1035_record_t *answers;
};

// Number and text of the last error; the text is static (never freed).
extern int rfc1035LastError;
extern const char *rfc1035LastErrorText;

// Write a standard recursive query with one question into buf and return its
// length, or 0 when the name cannot be packed into sz bytes or is longer than
// a question name can hold (the caller fails the lookup). query, when given,
// receives the type, class IN and the name as sent.
size_t rfc1035BuildAQuery(const char *hostname, char *buf, size_t sz, unsigned short qid, rfc1035_question_t *query);
size_t rfc1035BuildPTRQuery(struct in_addr addr, char *buf, size_t sz, unsigned short qid, rfc1035_question_t *query);
// Overwrite the id of a packed query (a re-send under a new id).
void rfc1035PutQueryId(char *buf, unsigned short qid);

// Unpack a reply. Returns the number of answer records unpacked (>= 0), or
// minus an error number: -rcode for a name-server error, -15 for a message
// that cannot be parsed. *reply is set (and owned by the caller) whenever
// the message could be read as far as its question, also for a negative
// result; otherwise it is NULL.
int rfc1035ReplyParse(const char *buf, size_t sz, rfc1035_reply_t **reply);
// Accepts NULL.
void rfc1035ReplyFree(rfc1035_reply_t *reply);
// Frees the data of n records and the array; n must be > 0.
void rfc1035RRDestroy(rfc1035_record_t *rr, int n);
// 0 when both have the same type, class and name (case and a trailing dot
// ignored), 1 otherwise.
int rfc1035QuestionDiffers(const rfc1035_question_t *a, const rfc1035_question_t *b);
void rfc1035NoteError(int n);

// Lower-level packers: each returns the number of bytes written, or 0 when
// the item does not fit into sz bytes (nothing useful is left in buf then).
size_t rfc1035HeaderPack(char *buf, size_t sz, const rfc1035_header_t *hdr);
// label may be NULL (the terminating zero); it must not hold a dot; longer
// than 63 characters it is cut.
size_t rfc1035LabelPack(char *buf, size_t sz, const char *label);
// Empty pieces of the dotted name are skipped.
size_t rfc1035NamePack(char *buf, size_t sz, const char *name);
size_t rfc1035QuestionPack(char *buf, size_t sz, const char *name, unsigned short type, unsigned short _class);

// Lower-level unpackers; *off is the read position, moved past what was
// read. Each returns 0 on success, 1 on failure.
int rfc1035HeaderUnpack(const char *buf, size_t sz, unsigned int *off, rfc1035_header_t *h);
// Decodes the name at *off into name (ns > 0 bytes); counter, when given,
// grows by each label's length + 1. rdepth counts compression pointers
// followed so far.
int rfc1035NameUnpack(const char *buf, size_t sz, unsigned int *off, unsigned short *counter, char *name, size_t ns,
                      int rdepth);
int rfc1035QuestionUnpack(const char *buf, size_t sz, unsigned int *off, rfc1035_question_t *q);
int rfc1035RRUnpack(const char *buf, size_t sz, unsigned int *off, rfc1035_record_t *rr);

#endif
