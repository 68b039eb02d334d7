// Access control: the element types and their values ("acl" lines), access
// lines (allow/deny over element names), deny_info pages, and the checks that
// match them against a request, a reply or a query.
//
// Ownership: elements, access lines and deny_info entries belong to the
// configuration and are freed as a whole before it is read again. Access
// lines are callback data: a check holds a lock on the line it is trying, so
// that one waiting on a lookup across a reconfigure notices the line is gone:
// it starts again on the new list when its caller named the configuration
// slot the list lives in (aclChecklistFollow), and otherwise ends with the
// undecided answer of the list's kind.
// A checklist (aclCheck_t) is callback data too; after
// aclCheckAsync the check owns it and frees it once its callback has run.
#ifndef QUARN_ACL_H
#define QUARN_ACL_H

#include "HttpHeader.h"
#include "cbdata.h"
#include "cf_types.h"
#include "lists.h"

#include <netinet/in.h>
#include <regex.h>

struct splay_node;
struct intlist;
struct wordlist;
struct request_t;
struct HttpReply;
struct auth_user_request_t;
struct external_acl_entry;
struct CfAclHooks;

enum acl_type_code {
    ACL_NONE = 0,
    ACL_SRC,
    ACL_DST,
    ACL_MYIP,
    ACL_SRCDOMAIN,
    ACL_DSTDOMAIN,
    ACL_SRCDOM_REGEX,
    ACL_DSTDOM_REGEX,
    ACL_TIME,
    ACL_URLPATH_REGEX,
    ACL_URL_REGEX,
    ACL_PORT,
    ACL_MYPORT,
    ACL_IDENT,
    ACL_IDENT_REGEX,
    ACL_PROTO,
    ACL_METHOD,
    ACL_BROWSER,
    ACL_REFERER_REGEX,
    ACL_PROXY_AUTH,
    ACL_PROXY_AUTH_REGEX,
    ACL_SRC_AS,
    ACL_DST_AS,
    ACL_SNMP_COMMUNITY,
    ACL_MAXCONN,
    ACL_REQ_MIME_TYPE,
    ACL_REP_MIME_TYPE,
    ACL_REP_HEADER,
    ACL_REQ_HEADER,
    ACL_MAX_USER_IP,
    ACL_EXTERNAL,
    ACL_URLLOGIN,
    ACL_ENUM_MAX
};

// Answers of a check.
enum {
    ACCESS_DENIED = 0,
    ACCESS_ALLOWED = 1,
    ACCESS_REQ_PROXY_AUTH = 2, // only the asynchronous check gives it
};

#define ACL_NAME_SZ 32
#define USER_IDENT_SZ 64

// One element. data is the record of its type (see acl.cc); config_line is
// the text of the line that first defined it.
struct acl {
    char name[ACL_NAME_SZ];
    acl_type_code type;
    void *data;
    char *config_line;
    acl *next;
};

// An address, a network (mask) or an inclusive range first..last.
struct acl_ip_data {
    struct in_addr first_addr;
    struct in_addr last_addr; // 0.0.0.0: a single address or network
    struct in_addr mask;      // applies to the address tested
    acl_ip_data *next;        // only while a name's addresses are handed over
};

struct acl_time_data {
    int weekbits; // bit 0 Sunday .. bit 6 Saturday
    int start;    // minute of the day, 0..1440
    int stop;
    acl_time_data *next;
};

struct relist {
    char *pattern;
    regex_t regex;
    int flags; // the regcomp flags: REG_ICASE is written back in the dump
    relist *next;
};

struct port_range {
    int first;
    int last;
    port_range *next;
};

enum { ACL_USER_CASE_INSENSITIVE = 1, ACL_USER_REQUIRED = 2 };

// ident and proxy_auth lists.
struct acl_user_data {
    splay_node *names;
    int flags; // ACL_USER_*
};

// max_user_ip; callback data of the type "acl_user_ip_data".
struct acl_user_ip_data {
    unsigned long max;
    int strict;
};

// One req_header or rep_header line.
struct acl_hdr_data {
    acl_hdr_data *next;
    relist *reglist;
    int hdr_id; // HttpHeaderId, -1 when the table does not know the name
    char *hdr_name;
};

// One element reference of an access line.
struct acl_list {
    int op; // 1 plain, 0 negated ("!name")
    struct acl *acl;
    acl_list *next;
};

// What a check of one directive's list answers when it cannot decide (an
// element whose lookup is not made, failed, or cannot be started): the
// answer that keeps the operator's control over what the list governs,
// which is "allow" where the list's denial is the looser way (skipping the
// redirector, a pool or the parents). Lists of directives not in the table
// deny. waits: whether the list is checked with aclCheckAsync, which makes
// the lookups its elements need; the others answer from what is already
// known. challenges: whether the caller asks the client for credentials
// (ACCESS_REQ_PROXY_AUTH); elsewhere missing credentials are undecided.
struct acl_access_kind {
    const char *directive;
    int waits;
    int challenges;
    int undecided;              // ACCESS_ALLOWED or ACCESS_DENIED
    const char *undecided_does; // what that answer does, for the reader's warnings
};

// The kind of a directive's lists (the table's own record for a directive
// it does not know).
const acl_access_kind *aclAccessKindOf(const char *directive);

// One allow/deny line; callback data (CBDATA_acl_access).
struct acl_access {
    int allow;
    acl_list *list;
    char *config_line;
    // The kind of the directive the line was read for; every line of a list
    // has the same. Static data.
    const acl_access_kind *kind;
    acl_access *next;
};

struct acl_name_list {
    char name[ACL_NAME_SZ];
    acl_name_list *next;
};

struct acl_deny_info_list {
    int err_page_id;
    char *err_page_name;
    acl_name_list *acl_list;
    acl_deny_info_list *next;
};

// A proxy_auth result kept per user, so that each element's list is
// searched once per user (until reconfigure).
struct acl_proxy_auth_match_cache {
    dlink_node link;
    int matchrv;
    void *acl_data;
};

enum acl_lookup_state {
    ACL_LOOKUP_IDLE = 0,
    ACL_LOOKUP_WANTED,
    ACL_LOOKUP_RUNNING,
    ACL_LOOKUP_FINISHED,
    ACL_LOOKUP_WANT_CREDENTIALS, // proxy_auth only
};

// The answer of an asynchronous check (ACCESS_*) and the name of the
// element that decided it (below: aclCheck_t's matched_name), valid during
// the call.
typedef void ACLCB(int answer, const char *matched_name, void *data);

// What access control reads and writes of a client connection: who is at
// either end, the ident name, and the credentials bound to it. The client
// side's record of the connection (ConnStateData) is made on it, so this is
// the head of that callback data: a check locks the connection through it
// and sees the connection close while a lookup runs.
struct ConnAclState {
    int fd;                                 // the client descriptor
    struct sockaddr_in peer;                // client address and port
    struct sockaddr_in me;                  // local address and port it connected to
    char rfc931[USER_IDENT_SZ];             // ident name, empty until a lookup ends
    int auth_type;                          // connection-bound scheme (AUTH_*)
    auth_user_request_t *auth_user_request; // one reference while set
};

// One running check; callback data (CBDATA_aclCheck_t).
struct aclCheck_t {
    CbDataRef<const acl_access> access_line; // the line being tried
    struct in_addr client_addr;
    struct in_addr dest_addr; // while a numeric host is reverse-resolved
    struct in_addr local_addr;
    unsigned short local_port;
    request_t *request;                     // one link held; NULL for checks without one
    HttpReply *reply;                       // not owned
    CbDataRef<ConnAclState> conn;           // set by aclChecklistSetConn
    char ident_name[USER_IDENT_SZ];         // "-" when the ident lookup found none
    auth_user_request_t *auth_user_request; // one reference while set
    acl_lookup_state state[ACL_ENUM_MAX];
    const char *snmp_community; // not owned
    ACLCB *callback;
    CbDataRef<> callback_data;
    CbDataRef<external_acl_entry> external_result;
    acl *current_acl; // the element being matched
    // The name of the element last tested, which decided the answer: the
    // caller picks the deny_info page of a denial by it, and asks for
    // credentials when it is a proxy_auth element. NULL when no element
    // decided (an empty list, a list freed while a lookup ran). It belongs
    // to the configuration, which outlives the answer's call.
    const char *matched_name = nullptr;
    // Where the checked list lives in the configuration, or NULL: see
    // aclChecklistFollow.
    acl_access *const *list_slot = nullptr;
    // The kind of the list being checked, kept when a reconfigure frees the
    // list: what the check answers when it cannot decide.
    const acl_access_kind *kind = nullptr;
};

// What access control asks of higher layers, set by src/wiring before
// anything starts; each may be NULL. reservePageId: the
// error page a deny_info name stands for, a custom page made when the name
// is new; NULL gives every name page 0 (none). clientConnections: the
// client's count of open connections, for maxconn; NULL counts none, so
// maxconn never matches (as with the client database off).
struct AclHooks {
    int (*reservePageId)(const char *page_name);
    int (*clientConnections)(struct in_addr client);
};
extern AclHooks aclHooks;

// The routines of "acl", access and deny_info lines the configuration
// reader calls; registered with it by src/wiring.
extern const CfAclHooks aclConfigHooks;

// Whether the header rule's access list allows request, by a fast check
// (no lookups): what the HTTP layer's header rules ask through
// httpHeaderMangleAccessHook.
int aclHeaderMangleAllows(acl_access *list, request_t *request);

// ---- configuration --------------------------------------------------------
// The parsers read the rest of the current configuration line. Fatal errors
// go through configBungled.

acl_type_code aclTypeByName(const char *word);
const char *aclTypeName(int type);
void aclParseAclLine(acl **head);
void aclParseAccessLine(acl_access **head);
void aclParseAclRefList(acl_list **head);
void aclParseDenyInfoLine(acl_deny_info_list **head);
// Names compare without regard to case; NULL when none.
acl *aclLookupByName(const char *name);
// The page of the first deny_info name equal to name (exact), 0 when none.
int aclDenyInfoPageFor(const acl_deny_info_list *list, const char *name);
int aclNameRequiresAuth(const char *name);
int aclAccessHasPurgeMethod(const acl_access *list);
// The element's values, one word per value (the caller frees the list).
wordlist *aclDumpGeneric(const acl *a);
void aclDestroyAcls(acl **head);
void aclDestroyAccessList(acl_access **head);
void aclFreeDenyInfoList(acl_deny_info_list **head);
void aclFreeAclRefList(acl_list **head);

// Configuration-file syntax: "NAME aclname type value\n" per value,
// "NAME Allow|Deny [!]aclname...\n" per access line, " [!]aclname" per
// reference (no newline), "NAME page aclname...\n" per deny_info entry.
void aclDumpAcls(Packer *p, const char *name, const acl *head);
void aclDumpAccessList(Packer *p, const char *name, const acl_access *head);
void aclDumpAclRefList(Packer *p, const acl_list *head);
void aclDumpDenyInfo(Packer *p, const char *name, const acl_deny_info_list *head);

// ---- checks ---------------------------------------------------------------

// A new checklist for access_line (locked) and request (linked, may be
// NULL); ident (may be NULL) is copied. The caller sets the connection
// (aclChecklistSetConn), reply or snmp_community as its check needs.
aclCheck_t *aclChecklistNew(const acl_access *access_line, request_t *request, const char *ident);
// Points the check at the client connection it runs for, locked until the
// checklist is freed. conn is the head of a live ConnStateData (asserted):
// anything else is our own bug.
void aclChecklistSetConn(aclCheck_t *checklist, ConnAclState *conn);
// Names the configuration slot (say &Config.http_access, whose address a
// reconfigure keeps) of the list the check runs on: when a reconfigure frees
// that list while the check waits for a lookup, the check starts again on
// the list the slot holds then, so that the new configuration decides a
// request it finds pending instead of that request being denied.
void aclChecklistFollow(aclCheck_t *checklist, acl_access *const *slot);
// 1 allow, 0 deny, at once: lookups a match would need are not started and
// such elements do not match; an element that cannot be decided (an
// external ACL not in its cache, proxy_auth credentials not yet checked, an
// ident name not yet known) ends the check with the undecided answer of the
// list's kind. *matched_name (when given) is set to the name of the element
// that decided. The caller frees the checklist.
int aclCheckFast(const acl_access *list, aclCheck_t *checklist, const char **matched_name = nullptr);
// Whether some element of the list may look at a reply field other than its
// Content-Type (reply-header and external ACLs): a check that passes only
// the reply's Content-Type on can then be given a reply with other fields.
int aclAccessReadsReplyFields(const acl_access *list);
// Whether aclCheckFast would allow anything on list without looking at it:
// no rules, or a first rule that allows every client (as "allow all").
int aclAccessAllowsAll(const acl_access *list);
// Runs the check, pausing for lookups. callback(answer, matched_name, data)
// is called exactly once, possibly before this returns, and only while data
// is valid; the checklist is freed after it and must not be touched once
// this is called. A check that cannot decide (a lookup that cannot be made
// or failed, an ident lookup without the connection, a list freed with
// nothing to follow) answers as aclCheckFast does; missing credentials give
// ACCESS_REQ_PROXY_AUTH only in a list whose kind challenges.
void aclCheckAsync(aclCheck_t *checklist, ACLCB *callback, void *data);
void aclChecklistFree(aclCheck_t *checklist);
// 1 when every element matches in its sense, 0 when one does not, -1 when
// one cannot be decided (it stops there; the checks then take the list's
// undecided answer unless a lookup it wants is started). Each element
// tested becomes the checklist's matched_name.
int aclMatchAclList(const acl_list *list, aclCheck_t *checklist);
int aclMatchAcl(acl *a, aclCheck_t *checklist);
// The proxy-authentication step of a match: 1 authenticated, 0 not, -1
// undecided (a helper lookup or a challenge is due; the check's state says
// which).
int aclAuthenticated(aclCheck_t *checklist);

#endif
