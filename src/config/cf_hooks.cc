// The registry of the routines other subsystems lend the configuration
// reader. src/wiring fills it before anything runs; the reader calls
// through it from the first line on.
#include "cf_hooks.h"

#include "debug.h"

const CfCoreHooks *cfCore = nullptr;
const CfAclHooks *cfAcl = nullptr;
const CfHttpHooks *cfHttp = nullptr;
const CfExternalAclHooks *cfExternalAcl = nullptr;
const CfAuthHooks *cfAuth = nullptr;
const CfStoreHooks *cfStore = nullptr;
const CfPeerHooks *cfPeer = nullptr;
const CfDelayHooks *cfDelay = nullptr;
const CfTlsHooks *cfTls = nullptr;

void configSetCoreHooks(const CfCoreHooks *h)
{
    cfCore = h;
}
void configSetAclHooks(const CfAclHooks *h)
{
    cfAcl = h;
}
void configSetHttpHooks(const CfHttpHooks *h)
{
    cfHttp = h;
}
void configSetExternalAclHooks(const CfExternalAclHooks *h)
{
    cfExternalAcl = h;
}
void configSetAuthHooks(const CfAuthHooks *h)
{
    cfAuth = h;
}
void configSetStoreHooks(const CfStoreHooks *h)
{
    cfStore = h;
}
void configSetPeerHooks(const CfPeerHooks *h)
{
    cfPeer = h;
}
void configSetDelayHooks(const CfDelayHooks *h)
{
    cfDelay = h;
}
void configSetTlsHooks(const CfTlsHooks *h)
{
    cfTls = h;
}

// Filled by src/wiring and read by every configPostParse.
#define CF_MAX_POST_PARSE_HOOKS 16
static void (*postParseHooks[CF_MAX_POST_PARSE_HOOKS])(void);
static int postParseHookCount;

void configAddPostParseHook(void (*hook)(void))
{
    assert(postParseHookCount < CF_MAX_POST_PARSE_HOOKS);
    postParseHooks[postParseHookCount++] = hook;
}

void configRunPostParseHooks(void)
{
    for (int i = 0; i < postParseHookCount; ++i)
        postParseHooks[i]();
}
