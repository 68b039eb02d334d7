// unlinker: removes the files whose paths the server writes to its
// standard input, one per line, and answers each line with "OK" or "ERR"
// so that the server's single thread never waits on a slow unlink. Every
// line gets exactly one answer, however long it is.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#define UNLINK_BUF_LEN 1024

// Reads one line of at most UNLINK_BUF_LEN - 1 characters into buf,
// without its newline. Returns 1 for a line, 0 for one too long (read to
// its end), -1 at end of input.
static int readLine(char *buf)
{
    if (fgets(buf, UNLINK_BUF_LEN, stdin) == nullptr)
        return -1;
    char *nl = strchr(buf, '\n');
    if (nl) {
        *nl = '\0';
        return 1;
    }
    if (strlen(buf) < UNLINK_BUF_LEN - 1)
        return 1;  // the last line, without a newline
    // The buffer is full: the line ends here, or it is too long.
    int c = getchar();
    if (c == '\n' || c == EOF)
        return 1;
    while (c != '\n' && c != EOF)
        c = getchar();
    return 0;
}

int main(int, char **)
{
    setvbuf(stdin, nullptr, _IONBF, 0);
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
