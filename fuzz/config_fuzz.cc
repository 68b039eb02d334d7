// Fuzz target: configuration files. What reads without a fatal error must
// dump in file syntax, and the dump must read again to the same dump. The
// fatal paths (Bungled lines, failed checks) come back here, as an exception
// of this harness only, instead of ending the process.
#include "fuzz_check.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "hook_override.h"
#include "hostent_testlib.h"
#include "mem.h"
#include "report_text.h"
#include "tools.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#if defined(QUARN_ASAN) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define FUZZ_LSAN 1
#endif

// The checks after reading want these to exist; the input may override them.
static const char BaseLines[] = "visible_hostname fuzz.test\n"
                                "mime_table /dev/null\n"
                                "unlinker_program /bin/sh\n"
                                "icon_directory /\n"
                                "error_directory /\n";

// Values may name hosts, which the reader resolves at once. Nothing the
// fuzzer writes may leave the machine as a name query: this harness answers
// numbers and "localhost" itself and knows no other name.
struct hostent *gethostbyname(const char *name)
{
    return testGetHostByName(name);
}

struct FuzzFatal {};
static std::string lastFatal;

[[noreturn]] static void fuzzFatal(const char *message)
{
    lastFatal = message;
    throw FuzzFatal{};
}

static int configFd = -1;

static void fuzzConfigSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    memTypesInit();
    cbdataInit();
    eventModuleInit();
    debug_log = fopen("/dev/null", "w");
    opt_send_signal = -1;
    static HookOverride fatal(fatalExitHook, fuzzFatal);
    configFd = memfd_create("quarn.conf", 0);
    if (configFd < 0)
        abort();
}

// Reads text as the configuration file; false when it ended in a fatal error.
static bool fuzzParse(const std::string &text)
{
    if (ftruncate(configFd, 0) != 0 || pwrite(configFd, text.data(), text.size(), 0) != (ssize_t)text.size())
        abort();
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", configFd);
    try {
        (void)parseConfigFile(path);
    } catch (FuzzFatal &) {
        shutting_down = 0;
        return false;
    }
    return true;
}

static std::string fuzzDump(void)
{
    return reportText(configDumpAll);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzConfigSetup();
    std::string text = std::string(BaseLines) + std::string((const char *)data, size);
    // A fatal error leaves half-built records behind; those are no leak of
    // a running server, so the read of the input is not watched for leaks.
    // The read of its dump is: it goes through the same parsers.
#ifdef FUZZ_LSAN
    __lsan_disable();
#endif
    bool ok = fuzzParse(text);
    std::string first = ok ? fuzzDump() : "";
    configRelease();
#ifdef FUZZ_LSAN
    __lsan_enable();
#endif
    if (!ok)
        return 0;
    if (!fuzzParse(first)) {
        fprintf(stderr, "the dump does not read back (%s):\n%s", lastFatal.c_str(), first.c_str());
        abort();
    }
    std::string second = fuzzDump();
    if (second != first) {
        fprintf(stderr, "dump after reading the dump differs:\n--- first\n%s--- second\n%s", first.c_str(),
                second.c_str());
        abort();
    }
    configRelease();
    return 0;
}
