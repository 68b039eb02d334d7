// A minimal SNMP agent over the library, for testing it against real SNMP
// clients: it serves a fixed table of objects on a loopback UDP port,
// answering GET and GETNEXT (GETBULK as GETNEXT) as the server's agent
// does, with version-2c exceptions where version 1 gets an error status.
//
//   snmp_responder [port]   (default: any free port)
//
// Prints "port N" once listening. Writes one line per datagram to standard
// error ("answered ..." or "dropped: TEXT (CODE)") and the library's
// messages of levels up to 4. Ends when standard input closes, or after two
// minutes in any case.
#include "snmp_api.h"
#include "util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Object {
    std::vector<oid> name;
    unsigned char type;
    std::vector<unsigned char> value; // as snmp_varbind holds it
};

std::vector<unsigned char> intBytes(unsigned int v)
{
    std::vector<unsigned char> b(sizeof(v));
    memcpy(b.data(), &v, sizeof(v));
    return b;
}

std::vector<unsigned char> textBytes(const char *s)
{
    return std::vector<unsigned char>(s, s + strlen(s));
}

std::vector<unsigned char> oidBytes(const std::vector<oid> &o)
{
    std::vector<unsigned char> b(o.size() * sizeof(oid));
    memcpy(b.data(), o.data(), b.size());
    return b;
}

// Sorted by name, as GETNEXT walks it.
const std::vector<Object> &mib()
{
    static const std::vector<Object> objects = {
        {{1, 3, 6, 1, 2, 1, 1, 1, 0}, ASN_OCTET_STR, textBytes("Quarn SNMP test responder")},
        {{1, 3, 6, 1, 2, 1, 1, 3, 0}, SMI_TIMETICKS, intBytes(4242)},
        {{1, 3, 6, 1, 4, 1, 54321, 1, 1, 0}, ASN_INTEGER, intBytes((unsigned int)-17)},
        {{1, 3, 6, 1, 4, 1, 54321, 1, 2, 0}, SMI_COUNTER32, intBytes(4294967295u)},
        {{1, 3, 6, 1, 4, 1, 54321, 1, 3, 0}, SMI_GAUGE32, intBytes(7)},
        {{1, 3, 6, 1, 4, 1, 54321, 1, 4, 0}, SMI_IPADDRESS, {127, 0, 0, 9}},
        {{1, 3, 6, 1, 4, 1, 54321, 1, 5, 0}, ASN_OBJECT_ID, oidBytes({1, 3, 6, 1, 4, 1, 54321})},
    };
    return objects;
}

snmp_varbind *bindingOf(const Object &o)
{
    snmp_varbind *v = snmp_varbind_make(o.name.data(), (int)o.name.size());
    v->type = o.type;
    v->val = (unsigned char *)xmalloc(o.value.size());
    memcpy(v->val, o.value.data(), o.value.size());
    v->val_len = (int)o.value.size();
    return v;
}

const Object *find(const snmp_varbind *v, bool next)
{
    std::vector<oid> name(v->name, v->name + v->name_length);
    for (const Object &o : mib()) {
        if (!next && o.name == name)
            return &o;
        if (next && std::lexicographical_compare(name.begin(), name.end(), o.name.begin(), o.name.end()))
            return &o;
    }
    return nullptr;
}

// The answer to a GET or GETNEXT, built as the server's agent builds it.
snmp_pdu_record *respond(snmp_pdu_record *request, int version)
{
    snmp_pdu_record *answer = snmp_pdu_create(SNMP_PDU_RESPONSE);
    answer->reqid = request->reqid;
    answer->errstat = SNMP_ERR_NOERROR;
    answer->errindex = 0;
    snmp_varbind **tail = &answer->variables;
    int index = 0;
    for (snmp_varbind *v = request->variables; v; v = v->next) {
        ++index;
        bool next = request->command == SNMP_PDU_GETNEXT;
        const Object *o = find(v, next);
        snmp_varbind *made;
        if (o) {
            made = bindingOf(*o);
        } else if (version == SNMP_VERSION_2c) {
            made = snmp_varbind_make(v->name, v->name_length);
            made->type = next ? SMI_ENDOFMIBVIEW : SMI_NOSUCHOBJECT;
        } else {
            // Version 1: the error status names the binding, and the answer
            // carries the request's own bindings.
            while (snmp_varbind *m = answer->variables) {
                answer->variables = m->next;
                snmp_varbind_release(m);
            }
            answer->errstat = SNMP_ERR_NOSUCHNAME;
            answer->errindex = index;
            answer->variables = request->variables;
            request->variables = nullptr;
            return answer;
        }
        *tail = made;
        tail = &made->next;
    }
    return answer;
}

void logHook(int level, const char *message)
{
    if (level <= 4)
        fprintf(stderr, "library(%d): %s", level, message);
}

void serve(int fd)
{
    unsigned char in[4096];
    sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(fd, in, sizeof(in), 0, (sockaddr *)&from, &fromLength);
    if (n < 1)
        return;
    snmp_session session;
    snmp_pdu_record *request = snmp_pdu_create(0);
    unsigned char *community = snmpLibParse(&session, request, in, (int)n);
    if (!community || snmpPduToV1(request) != 0) {
        fprintf(stderr, "dropped: %s (%d)\n", snmp_api_error(snmp_errno), snmp_errno);
        snmp_pdu_free(request);
        xrelease(community);
        return;
    }
    snmp_pdu_record *answer = respond(request, session.Version);
    unsigned char out[4096];
    int length = sizeof(out);
    if (snmp_build(&session, answer, out, &length) == 0) {
        // Logged first: a client may act on the answer at once.
        fprintf(stderr, "answered reqid=%d version=%d errstat=%d community length=%d\n", answer->reqid, session.Version,
                answer->errstat, session.community_len);
        sendto(fd, out, length, 0, (sockaddr *)&from, fromLength);
    } else {
        fprintf(stderr, "dropped: %s (%d)\n", snmp_api_error(snmp_errno), snmp_errno);
    }
    snmp_pdu_free(answer);
    snmp_pdu_free(request);
    xrelease(community);
}

} // namespace

int main(int argc, char **argv)
{
    snmplib_debug_hook(logHook);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(argc > 1 ? (unsigned short)atoi(argv[1]) : 0);
    socklen_t addrLength = sizeof(addr);
    if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof(addr)) != 0 ||
        getsockname(fd, (sockaddr *)&addr, &addrLength) != 0) {
        perror("snmp_responder");
        return 1;
    }
    printf("port %d\n", ntohs(addr.sin_port));
    fflush(stdout);
    time_t deadline = time(nullptr) + 120;
    while (time(nullptr) < deadline) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0)
            break;
        if (fds[1].revents) {
            char c;
            if (read(0, &c, 1) <= 0)
                break;
        }
        if (fds[0].revents & POLLIN)
            serve(fd);
    }
    close(fd);
    return 0;
}
