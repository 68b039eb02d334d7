// Every fuzz target runs with the server's hooks: libFuzzer calls this once
// before the first input, and so does the corpus replay.
#include "wiring.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    wiringSetHooks();
    return 0;
}
