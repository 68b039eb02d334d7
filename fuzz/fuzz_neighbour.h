// A fetch that asks a neighbour first, for the targets of the query
// protocols: the neighbour is configured on the played origin's port, so
// that the fetch goes on to the origin once the answer (or its time-out)
// has come.
#pragma once

#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "HttpRequest.h"
#include "forward.h"

#include <string>
#include <vector>

struct FuzzNeighbourFetch {
    request_t *request;
    StoreEntry *entry;
    std::string query; // the first query the neighbour got on sink; empty when none came
};

// Starts a hierarchical GET of the origin's /object and runs until a query
// reached sink or the object was over.
static inline FuzzNeighbourFetch fuzzNeighbourFetchStart(FuzzOrigin *origin, unsigned short origin_port, int sink)
{
    origin->onLine = [](FuzzConn &c, const std::string &line) {
        if (line == "\r\n" || line == "\n") {
            c.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
            c.close_when_sent = true;
        }
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(origin_port) + "/object";
    FuzzNeighbourFetch f;
    f.request = urlParse(METHOD_GET, url.c_str());
    FUZZ_CHECK(f.request != nullptr);
    requestLinkAdd(f.request);
    f.request->flags |= REQ_HIERARCHICAL;
    f.entry = storeCreateEntry(url.c_str(), url.c_str(), f.request->flags, METHOD_GET);
    fwdStart(-1, f.entry, f.request);
    std::vector<std::string> queries;
    auto asked = [&] {
        for (std::string &q : fuzzDrainDatagrams(sink))
            queries.push_back(std::move(q));
        return !queries.empty() || f.entry->store_status != STORE_PENDING;
    };
    FUZZ_CHECK(fuzzRunUntil(asked, [origin] { return origin->pump(); }));
    if (!queries.empty())
        f.query = queries[0];
    return f;
}

// Runs the fetch to its end and lets go of it.
static inline void fuzzNeighbourFetchEnd(FuzzOrigin *origin, FuzzNeighbourFetch &f)
{
    FUZZ_CHECK(fuzzRunUntil([&] { return f.entry->store_status != STORE_PENDING && fwdStatesInUse() == 0; },
                            [origin] { return origin->pump(); }));
    fuzzShow("stored", fuzzEntryText(f.entry));
    storeUnlockObject(f.entry);
    requestLinkDrop(f.request);
    origin->reset();
}
