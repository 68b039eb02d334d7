// Fuzz target: helper answers as a pool's reader takes them from a real
// helper process (helper_relay.c, played by this target), into the
// process's own buffer. The first byte picks the pool (bit 0: stateful)
// and the second the size of the process's writes; the rest is what the
// process answers to one request. The request gets exactly one answer: the
// line before the first newline, or the failure answer when that line
// holds a NUL or does not fit the buffer, or when the process exits
// without ending its line. An answer that ends its line settles the
// request without the process having to exit.
#include "fuzz_helper.h"

#include "ipc.h"
#include "wordlist.h"

static FuzzOrigin *origin;
static FuzzHelperPlayer *player;
static helper *pool;
static statefulhelper *stateful;
static wordlist *command;

struct Answer {
    int calls = 0;
    bool null = false;
    std::string text;
    // Held as callback data: a process that answers out of step is closed
    // right after its answer.
    CbDataRef<helper_stateful_server> server;
};

static void fuzzAnswered(void *data, char *reply)
{
    Answer *a = cbdataUnbox<Answer>(data);
    a->calls++;
    a->null = reply == nullptr;
    a->text = reply ? reply : "";
}

static void fuzzStatefulAnswered(void *data, helper_stateful_server *server, char *reply)
{
    Answer *a = cbdataUnbox<Answer>(data);
    a->calls++;
    a->null = reply == nullptr;
    a->text = reply ? reply : "";
    if (server)
        a->server.set(server);
}

static void fuzzHelperSetup(void)
{
    if (origin)
        return;
    fuzzServerSetup({});
    origin = new FuzzOrigin;
    origin->listenLocal(fuzzRelaySocket(), 0);
    player = new FuzzHelperPlayer(origin);
    wordlistAppend(&command, QUARN_FUZZ_RELAY);
    wordlistAppend(&command, fuzzRelaySocket().c_str());
    pool = helperPoolNew("fuzz");
    pool->command_line = command;
    pool->processes_wanted = 1;
    pool->channel_type = IPC_TCP_PAIR;
    helperOpenServers(pool);
    stateful = helperStatefulPoolNew("fuzz stateful");
    stateful->command_line = command;
    stateful->processes_wanted = 1;
    stateful->channel_type = IPC_TCP_PAIR;
    helperStatefulOpenServers(stateful);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzHelperSetup();
    if (size < 2)
        return 0;
    const bool is_stateful = data[0] & 1;
    const std::string answer(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string line;
    const bool has_line = fuzzExpectedLine(answer, &line);
    player->start({answer}, fuzzPieceSize(data[1]));
    Answer got;
    generic_cbdata *box = cbdataBox(&got);
    player->beforeRequest();
    if (is_stateful)
        helperStatefulSubmit(stateful, "question\n", fuzzStatefulAnswered, box, nullptr);
    else
        helperSubmit(pool, "question\n", fuzzAnswered, box);
    FUZZ_CHECK(player->run([&] { return got.calls > 0; }));
    // A reserved process is released before it may go.
    if (got.server.valid() && !got.null)
        helperStatefulReleaseServer(got.server.get());
    got.server.reset();
    FUZZ_CHECK(player->settle());
    if (got.calls != 1 || got.null == has_line || (has_line && got.text != line))
        fprintf(stderr, "answered %d times, %s \"%s\"; expected %s \"%s\"; %zu lines asked\n", got.calls,
                got.null ? "failed" : "with", got.text.substr(0, 40).c_str(), has_line ? "the line" : "the failure",
                line.substr(0, 40).c_str(), player->lines.size());
    FUZZ_CHECK(got.calls == 1 && player->lines.size() == 1 && player->lines[0] == "question\n");
    if (has_line)
        FUZZ_CHECK(!got.null && got.text == line);
    else
        FUZZ_CHECK(got.null);
    cbdataFree(box);
    return 0;
}
