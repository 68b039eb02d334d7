// The routines the layers above the configuration lend its reader, in
// force before main runs: the core's fatal exit and host name, the ACL
// module's lines with the error pages deny_info names, the HTTP layer's
// header rules, and the settings the store and HTTP modules keep after
// every read. This file is linked as an object
// into every program made of the layers (quarncore), never picked out of an
// archive, so a test that reads a configuration reads it as the server does.
// Deliberately not here: the registrations that have stand-ins (store types,
// authentication schemes, the neighbour module's peer hooks, delay pools),
// which main.cc makes at start-up and a test makes when it wants them.
#include "acl.h"
#include "cf_hooks.h"
#include "errorpage.h"
#include "hostname.h"
#include "http_config.h"
#include "store.h"
#include "tools.h"

static const CfCoreHooks CoreHooks = {fatalExit, getMyUniqueHostname};

static const bool configHooksSet = [] {
    configSetCoreHooks(&CoreHooks);
    configSetAclHooks(&aclConfigHooks);
    aclHooks.reservePageId = errorReservePageId;
    configSetHttpHooks(&httpConfigHooks);
    configAddPostParseHook(storeConfigure);
    configAddPostParseHook(httpConfigure);
    return true;
}();
