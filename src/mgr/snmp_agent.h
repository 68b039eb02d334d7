// The SNMP agent's own leaf handlers: system, configuration, process and
// traffic figures (E.1 to E.3) and the neighbour table (E.5.1). The caches
// and the client database answer their groups themselves (ipcache.h,
// fqdncache.h, dns_internal.h, client_db.h). Handlers follow oid_ParseFn
// (snmp_core.h).
#ifndef QUARN_SNMP_AGENT_H
#define QUARN_SNMP_AGENT_H

#include <cstdint>
#include <netinet/in.h>

struct snmp_varbind;

snmp_varbind *snmp_sysFn(snmp_varbind *var, int *errstat);
snmp_varbind *snmp_confFn(snmp_varbind *var, int *errstat);
snmp_varbind *snmp_prfSysFn(snmp_varbind *var, int *errstat);
snmp_varbind *snmp_prfProtoFn(snmp_varbind *var, int *errstat);
snmp_varbind *snmp_meshPtblFn(snmp_varbind *var, int *errstat);

// The neighbour table's rows: one per distinct address of the peers the
// neighbour module has resolved, in ascending order. Sets *addr to the
// smallest row address not below from (host order) and returns 1, or 0.
int snmpPeerRowFrom(uint32_t from, struct in_addr *addr);

#endif
