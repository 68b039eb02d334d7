// The agent's MIB as the modules that answer parts of it see it: where the
// agent's subtree E lies, and the shape of a table row's instance. Those
// modules (the caches, the client database) sit below the agent and know
// nothing else of it.
#ifndef QUARN_SNMP_MIB_H
#define QUARN_SNMP_MIB_H

#include "snmp_vars.h"

#include <netinet/in.h>

// E = 1.3.6.1.4.1.ENT.1; every object the agent serves is below it.
#define SNMP_ENTERPRISE 32473
#define SNMP_MIB_BASE 1, 3, 6, 1, 4, 1, SNMP_ENTERPRISE, 1
#define LEN_SNMP_MIB_BASE 8

// The row address of a table instance: var names exactly column.a.b.c.d
// with the column at subidentifier `at` and a to d each 0 to 255. Returns
// 1 and sets *addr, or 0. Reads nothing past var->name_length.
int snmpRowAddress(const snmp_varbind *var, int at, struct in_addr *addr);

#endif
