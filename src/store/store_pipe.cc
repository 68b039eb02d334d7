// The pipes that carry the bytes of unkept objects from the server's
// socket to the reader's: when an entry may take one, making it, filling
// it, lending it to a write and reading it back. Not here: the append that
// follows a fill (store.cc), the lending to a reader (store_client.cc) and
// the spliced write (comm.cc).
#include "store_pipe.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "MemObject.h"
#include "debug.h"
#include "fd.h"
#include "mem.h"
#include "store.h"
#include "store_client.h"
#include "util.h"

// A megabyte in flight keeps a fast client's socket fed between two server
// reads; the kernel may grant less (a user over its pipe allowance).
#define STORE_PIPE_SZ (1 << 20)

int storePipesMade = 0;

static MemPool *store_pipe_pool = nullptr;

static StorePipe *storePipeOpen(int64_t begin)
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) {
        debug(20, 2, "storePipeOpen: pipe: %s\n", xerrnoText());
        return nullptr;
    }
    (void)fcntl(fds[1], F_SETPIPE_SZ, STORE_PIPE_SZ);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity <= 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    fd_open(fds[0], FD_PIPE, "object pipe");
    fd_open(fds[1], FD_PIPE, "object pipe");
    if (!store_pipe_pool)
        store_pipe_pool = memPoolNew("StorePipe", sizeof(StorePipe));
    auto *p = static_cast<StorePipe *>(memPoolAlloc(store_pipe_pool));
    *p = StorePipe{fds[0], fds[1], (size_t)capacity, begin, 0, 0, 0, false, 1};
    storePipesMade++;
    return p;
}

static void storePipeUnlink(StorePipe *p)
{
    assert(p->links > 0);
    if (--p->links > 0)
        return;
    fd_close(p->rfd);
    close(p->rfd);
    fd_close(p->wfd);
    close(p->wfd);
    memPoolFree(store_pipe_pool, p);
}

// The one reader, waiting at the end of the pages for bytes it takes
// without a buffer; NULL when the entry has another kind of reader or more.
static store_client *storePipeReader(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem->nclients != 1 || !mem->clients.head)
        return nullptr;
    auto *sc = static_cast<store_client *>(mem->clients.head->data);
    if (sc->type != STORE_MEM_CLIENT || !sc->callback || sc->copy_into || sc->flags.disk_io_pending)
        return nullptr;
    if (sc->copy_offset != mem->inmem_hi || sc->seen_offset != mem->inmem_hi)
        return nullptr;
    return sc;
}

bool storePipeWanted(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem->pipe)
        return true;
    if (e->store_status != STORE_PENDING || EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT) ||
        EBIT_TEST(e->flags, DELAY_SENDING) || EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return false;
    // Released, with a private key: nobody can join it later, nothing of it
    // is written to disk or kept in memory.
    if (!EBIT_TEST(e->flags, RELEASE_REQUEST) || EBIT_TEST(e->flags, ENTRY_CACHABLE) ||
        !EBIT_TEST(e->flags, KEY_PRIVATE) || e->swap_status != SWAPOUT_NONE || mem->swapout.sio)
        return false;
    if (!storePipeReader(e) || fdNearExhaustion())
        return false;
    mem->pipe = storePipeOpen(mem->inmem_hi);
    if (mem->pipe)
        debug(20, 2, "storePipeWanted: %s goes through a pipe from %lld on\n", storeMemObjectLogUrl(mem),
              static_cast<long long>(mem->inmem_hi));
    return mem->pipe != nullptr;
}

size_t storePipeRoom(const MemObject *mem)
{
    const StorePipe *p = mem->pipe;
    if (!p || p->broken)
        return 0;
    const size_t held = (size_t)(p->in - p->taken) + p->lent;
    return held < p->capacity ? p->capacity - held : 0;
}

ssize_t storeAppendFromSocket(StoreEntry *e, int fd, size_t len)
{
    MemObject *mem = e->mem_obj;
    StorePipe *p = mem->pipe;
    assert(p && len > 0);
    assert(e->store_status == STORE_PENDING);
    assert(p->begin + p->in == mem->inmem_hi);
    const size_t room = storePipeRoom(mem);
    if (room == 0) {
        errno = p->broken ? EPIPE : EAGAIN;
        return -1;
    }
    const ssize_t n = splice(fd, nullptr, p->wfd, nullptr, std::min(len, room), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
        p->in += n;
        storeAppendPiped(e, (int)n);
    }
    return n;
}

ssize_t storePipeRead(StorePipe *p, char *buf, size_t size)
{
    if (p->broken || p->lent)
        return -1;
    const size_t want = std::min(size, (size_t)(p->in - p->taken));
    const ssize_t n = want ? read(p->rfd, buf, want) : 0;
    if (n != (ssize_t)want) {
        // The pipe holds every byte counted in it: a short read means it
        // no longer holds what we think.
        p->broken = true;
        return -1;
    }
    p->taken += n;
    return n;
}

void storePipeReturn(void *data)
{
    auto *p = static_cast<StorePipe *>(data);
    assert(p->lent > 0);
    p->lent = 0;
    // A write that ended early (the client went away) left some of its
    // bytes at the front of the pipe.
    int held = -1;
    if (!p->broken && (ioctl(p->rfd, FIONREAD, &held) < 0 || held != p->in - p->taken)) {
        debug(20, 3, "storePipeReturn: pipe holds %d bytes, not %lld\n", held,
              static_cast<long long>(p->in - p->taken));
        p->broken = true;
    }
    storePipeUnlink(p);
}

void storePipeRelease(MemObject *mem)
{
    if (StorePipe *p = mem->pipe) {
        mem->pipe = nullptr;
        storePipeUnlink(p);
    }
}
