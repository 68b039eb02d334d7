// The shape of a table row's instance in the agent's MIB.
#include "snmp_mib.h"

#include <arpa/inet.h>
#include <cstdint>

int snmpRowAddress(const snmp_varbind *var, int at, struct in_addr *addr)
{
    if (at < 0 || var->name_length != at + 5)
        return 0;
    uint32_t a = 0;
    for (int i = at + 1; i < at + 5; ++i) {
        if (var->name[i] > 255)
            return 0;
        a = a << 8 | var->name[i];
    }
    addr->s_addr = htonl(a);
    return 1;
}
