// Program entry: the command line, one-shot modes, the watchdog parent,
// the start-up order of every service and the main loop.
#include "debug.h"
#include "globals.h"
#include "version.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    debug_log = stderr;
    if (argc > 1 && strcmp(argv[1], "-v") == 0) {
        printf("Quarn Cache: Version %s\nconfigure options: %s\n", version_string, QUARN_CONFIGURE_OPTIONS);
        return 0;
    }
    return 1;
}
