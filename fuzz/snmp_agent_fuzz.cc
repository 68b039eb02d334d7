// Feeds arbitrary datagrams to the SNMP agent as anybody who can reach its
// port could, with access open to every community so that whatever decodes
// is answered. An answer fits its datagram, decodes, and is the answer to
// that request: same version, community and request id; one binding per
// request binding in order (GET: the same names; GETNEXT: each name above
// the one asked), or the request's own bindings with the failing one named,
// or tooBig without bindings.
#include "fuzz_check.h"

#include "cache_cf.h"
#include "client_db.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "peer.h"
#include "snmp_api.h"
#include "snmp_core.h"
#include "clock.h"
#include "url.h"
#include "util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

static void quiet(int, const char *) {}

static void fuzzAgentSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    memTypesInit();
    eventModuleInit();
    clockUpdate();
    configApplyDefaults();
    for (const char *line : {"acl all src 0/0", "snmp_access allow all", "cache_peer 127.0.0.21 parent 3128 3130",
                             "cache_peer 127.0.0.20 sibling 3128 3130"})
        configApplyDefaultLine(line);
    // Rows in both tables, as the neighbour module and clients would make them.
    for (peer *p = Config.cache_peer; p; p = p->next)
        inet_aton(p->host, &p->in_addr.sin_addr);
    snmpInit();
    snmplib_debug_hook(quiet);
    debugLevels[49] = -1; // a failed query per input is no news
    clientdbSetup();
    for (const char *c : {"127.0.0.3", "127.0.0.2", "10.1.2.3"}) {
        struct in_addr a;
        inet_aton(c, &a);
        clientdbUpdate(a, LOG_TCP_MISS, PROTO_HTTP, 1000);
    }
}

using Name = std::vector<oid>;

static std::vector<Name> names(const snmp_pdu_record *pdu)
{
    std::vector<Name> out;
    for (const snmp_varbind *v = pdu->variables; v; v = v->next)
        out.emplace_back(v->name, v->name + v->name_length);
    return out;
}

// A name as it comes back once sent: the first two subidentifiers travel
// as one number, so that 1.50 returns as 2.10 and a lone 5 as 0.0.
static Name sent(const Name &name)
{
    unsigned char buf[MAX_NAME_LEN * 5 + 16];
    int room = sizeof(buf);
    FUZZ_CHECK(asn_build_objid(buf, &room, ASN_OBJECT_ID, name.data(), (int)name.size()));
    int left = (int)sizeof(buf) - room;
    unsigned char type;
    oid back[MAX_NAME_LEN];
    int n = MAX_NAME_LEN;
    FUZZ_CHECK(asn_parse_objid(buf, &left, &type, back, &n));
    return Name(back, back + n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzAgentSetup();
    const int len = size > SNMP_REQUEST_SZ ? SNMP_REQUEST_SZ : (int)size;
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(161);
    unsigned char out[SNMP_REQUEST_SZ];
    const int answered = snmpAgentAnswer(data, len, &from, out);
    FUZZ_CHECK(answered >= 0 && answered <= SNMP_REQUEST_SZ);

    // What was asked, decoded on its own.
    snmp_session asked;
    snmp_pdu_record *request = snmp_pdu_create(0);
    unsigned char *community = snmpLibParse(&asked, request, data, len);
    // A community holding a zero byte is nobody's.
    const bool readRequest = community && snmpPduToV1(request) == 0 &&
                             (asked.Version == SNMP_VERSION_1 || asked.Version == SNMP_VERSION_2c) &&
                             !memchr(community, '\0', asked.community_len);
    FUZZ_CHECK(readRequest == (answered > 0));
    if (answered > 0) {
        snmp_session got;
        snmp_pdu_record *answer = snmp_pdu_create(0);
        unsigned char *again = snmpLibParse(&got, answer, out, answered);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(answer->command == SNMP_PDU_RESPONSE && answer->reqid == request->reqid);
        FUZZ_CHECK(got.Version == asked.Version && got.community_len == asked.community_len);
        FUZZ_CHECK(memcmp(again, community, asked.community_len) == 0);
        const std::vector<Name> q = names(request), a = names(answer);
        switch (answer->errstat) {
        case SNMP_ERR_NOERROR:
            FUZZ_CHECK(answer->errindex == 0 && a.size() == q.size());
            for (size_t i = 0; i < q.size(); ++i) {
                if (request->command == SNMP_PDU_GET)
                    FUZZ_CHECK(a[i] == q[i]);
                else
                    FUZZ_CHECK(q[i] < a[i]);
            }
            break;
        case SNMP_ERR_NOSUCHNAME:
            FUZZ_CHECK(a.size() == q.size() && answer->errindex >= 1 && answer->errindex <= (int)q.size());
            for (size_t i = 0; i < q.size(); ++i)
                FUZZ_CHECK(a[i] == sent(q[i]));
            break;
        case SNMP_ERR_TOOBIG:
            FUZZ_CHECK(answer->errindex == 0 && a.empty());
            break;
        default:
            FUZZ_CHECK(!"an error status the agent never sends");
        }
        snmp_pdu_free(answer);
        xrelease(again);
    }
    snmp_pdu_free(request);
    xrelease(community);
    return 0;
}
