// Every hook of the server, by the layer that calls it, and the few
// adapters between a hook's shape and the routine that serves it. A hook
// is a plain function pointer (or a table of them) read at each call, so
// setting them here costs the per-request path nothing.
#include "wiring.h"

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "access_log.h"
#include "acl.h"
#include "asn.h"
#include "authenticate.h"
#include "cachemgr.h"
#include "cf_hooks.h"
#include "client_db.h"
#include "comm.h"
#include "debug.h"
#include "delay_pools.h"
#include "errorpage.h"
#include "external_acl.h"
#include "forward.h"
#include "hostname.h"
#include "htcp.h"
#include "http.h"
#include "http_config.h"
#include "icp.h"
#include "ipcache.h"
#include "neighbors.h"
#include "net_db.h"
#include "pconn.h"
#include "ssl_support.h"
#include "stat.h"
#include "store.h"
#include "store_client.h"
#include "store_digest.h"
#include "store_dir.h"
#include "store_swapout.h"
#include "tools.h"
#include "util.h"

// ---- Adapters ------------------------------------------------------------------

// The fetches the lower layers start for themselves (AS numbers, neighbours'
// digests and network databases) have no client.
static void wiringFetchWithoutClient(StoreEntry *entry, request_t *request)
{
    fwdStart(-1, entry, request);
}

// Swap-out asks the fetch filling e whether its reads wait anyway.
static int wiringFetchReadsDeferred(StoreEntry *e)
{
    return fwdDeferServerRead(-1, e);
}

// The fatal paths write the clean swap logs without reopening them.
static void wiringWriteCleanLogsOnFatal(void)
{
    storeDirWriteCleanLogs(0);
}

// A server connection that carried requests closes: its count of them goes
// into the server-side histogram.
static void wiringServerConnectionClosed(int uses)
{
    pconnTallyRequests(1, uses);
}

static int wiringClientConnections(struct in_addr client)
{
    return clientdbAdjustConnections(client, 0);
}

static struct in_addr wiringProbeAddress(void)
{
    return fwdPickOutgoingAddress(nullptr);
}

// The header text a server would be sent for request: what an HTCP query
// tells the neighbour about the request.
static void wiringHtcpRequestHeaders(request_t *request, StoreEntry *entry, MemBuf *mb)
{
    HttpHeader hdr;
    httpHeaderSetup(&hdr, hoRequest);
    httpBuildRequestHeader(request, request, entry, &hdr, 0);
    Packer p;
    packerToMemBufInit(&p, mb);
    httpHeaderPackFields(&hdr, &p);
    packerRelease(&p);
    httpHeaderClean(&hdr);
}

static void wiringIcpCount(struct in_addr addr, logType code, int len)
{
    clientdbUpdate(addr, code, PROTO_ICP, len);
}

static const CfCoreHooks wiringCoreHooks = {fatalExit, getMyUniqueHostname};
static const CfTlsHooks wiringTlsHooks = {sslParseOptions};

// ---- The hooks -----------------------------------------------------------------

void wiringSetHooks(void)
{
    static bool wired = false;
    assert(!wired);
    wired = true;

    // The support library: a failed allocation ends the server with a core.
    xfailureHook = fatalCoreDump;

    // The configuration reader, for the lines and settings of higher layers;
    // the kinds its store and authentication routines look up by name.
    storeRegisterModules();
    authenticateLoadSchemes();
    configSetCoreHooks(&wiringCoreHooks);
    configSetAclHooks(&aclConfigHooks);
    configSetHttpHooks(&httpConfigHooks);
    configSetExternalAclHooks(&externalAclConfigHooks);
    configSetAuthHooks(&authConfigHooks);
    configSetStoreHooks(&storeDirConfigHooks);
    configSetPeerHooks(&neighborsConfigHooks);
    configSetDelayHooks(&delayConfigHooks);
    configSetTlsHooks(&wiringTlsHooks);
    configAddPostParseHook(storeConfigure);
    configAddPostParseHook(httpConfigure);

    // The core: the loop, connects, closes, the fatal paths.
    commPollPassHook = storeDirRunCallbacks;
    commConnectResolver = {ipcache_nbgethostbyname, ipcacheCycleAddr, ipcacheMarkGoodAddr, ipcacheMarkBadAddr};
    commConnectFailedHook = netdbDeleteAddrNetwork;
    commClosedUsesHook = wiringServerConnectionClosed;
    commTlsShutdownHook = httpsFdShutdown;
    commTlsHalfCloseHook = httpsFdHalfClose;
    fatalWriteCleanLogsHook = wiringWriteCleanLogsOnFatal;

    // HTTP messages: header rules and credentials.
    httpHeaderMangleAccessHook = aclHeaderMangleAllows;
    requestAuthHooks = {authenticateAuthUserRequestUnlock, authenticateRequestUserName};

    // The store.
    storeClientDelayGoneHook = delayIdUntrack;
    storeSwapOutFetchDeferredHook = wiringFetchReadsDeferred;
    storeDigestHooks = {storeDigestSetup, storeDigestOnStoreReady};

    // Access control.
    aclHooks = {errorReservePageId, wiringClientConnections};
    asnFetchHook = wiringFetchWithoutClient;

    // Neighbours.
    neighborsHooks = {wiringFetchWithoutClient, wiringProbeAddress, statRecentClientRequests};
    htcpHooks = {wiringHtcpRequestHeaders, neighborsHtcpReply};
    icpClientHooks = {wiringIcpCount, clientdbIcpDeniedCutoff, accessLogWriteIcpQuery};

    // Forwarding: cache_object URLs go to the cache manager.
    fwdCacheManagerStart = objectcacheStart;
}
