// unlinker: removes the files whose paths the server writes to its
// standard input, one per line, and answers each line with "OK" or "ERR"
// so that the server's single thread never waits on a slow unlink. Every
// line gets exactly one answer, however long it is, written as soon as the
// removal is done. Input is read in blocks: reading it a byte per system
// call cost more than the removals, on the core the server needs.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#define UNLINK_BUF_LEN 1024

// Reads one line into buf, without its newline. Returns 1 for a path, 0 for
// a line that names none (read to its end), -1 at end of input. A line longer
// than UNLINK_BUF_LEN - 1 characters names none, nor does one holding a NUL,
// which would cut the path short and so name another file, or a CR, which
// our own paths never hold.
static int readLine(char *buf)
{
    size_t len = 0;
    bool refused = false;
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (c == '\0' || c == '\r' || len == UNLINK_BUF_LEN - 1)
            refused = true;
        else
            buf[len++] = static_cast<char>(c);
    }
    if (c == EOF && len == 0 && !refused)
        return -1;
    buf[len] = '\0';
    return refused ? 0 : 1;
}

int main(int, char **)
{
    // stdin keeps its block buffer: this process alone reads the pipe and
    // answers every line it has read before it reads more, so nothing
    // read ahead is lost or kept waiting.
    setvbuf(stdout, nullptr, _IONBF, 0);
    close(2);
    if (open("/dev/null", O_RDWR) < 0)
        return 1;
    char buf[UNLINK_BUF_LEN];
    for (;;) {
        const int r = readLine(buf);
        if (r < 0)
            break;
        if (r > 0 && unlink(buf) == 0)
            fputs("OK\n", stdout);
        else
            fputs("ERR\n", stdout);
    }
    return 0;
}
