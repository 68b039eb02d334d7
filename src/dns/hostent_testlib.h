// Host-name lookups for programs that must send no name query anywhere (the
// configuration tests and fuzz target, whose values may name hosts): a
// program defines gethostbyname() over this table instead of the resolver.
#ifndef QUARN_HOSTENT_TESTLIB_H
#define QUARN_HOSTENT_TESTLIB_H

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netdb.h>

struct TestHost {
    const char *name;
    uint32_t addr; // host byte order
};

// "localhost", dotted quads and the names of extra (count entries); any other
// name is HOST_NOT_FOUND. The result is static, overwritten by the next call.
inline struct hostent *testGetHostByName(const char *name, const TestHost *extra = nullptr, int count = 0)
{
    static struct in_addr addr;
    static char *addrs[2] = {reinterpret_cast<char *>(&addr), nullptr};
    static char *aliases[1] = {nullptr};
    static struct hostent host;
    const TestHost *known = nullptr;
    for (int i = 0; i < count && !known; ++i) {
        if (strcmp(name, extra[i].name) == 0)
            known = &extra[i];
    }
    if (strcmp(name, "localhost") == 0) {
        addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (known) {
        addr.s_addr = htonl(known->addr);
    } else if (!inet_aton(name, &addr)) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    host.h_name = const_cast<char *>(name);
    host.h_aliases = aliases;
    host.h_addrtype = AF_INET;
    host.h_length = sizeof(addr);
    host.h_addr_list = addrs;
    return &host;
}

#endif
