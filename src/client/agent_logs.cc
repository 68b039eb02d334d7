// The user-agent and referer logs: their files, rotation, and the one line
// each writes per request.
#include "agent_logs.h"

#include "cache_cf.h"
#include "debug.h"
#include "globals.h"
#include "logfile.h"
#include "rfc1123.h"

#include <cassert>
#include <cstdio>
#include <cstring>

// Two optional logs share one life cycle through static handles that are null while a log is off.
// Start fills a handle, rotation and writing skip a null one, and stop disposes of it and clears
// it. A running log must be stopped before it is started again. Header values and the URL pass
// through agentLogEscape on their way to a line.
static LogFileHandle *useragentlog = nullptr;
static LogFileHandle *refererlog = nullptr;

// Null, empty and "none" all mean no log; the null test comes first because strcmp needs a real
// string.
static bool agentLogConfigured(const char *path)
{
    return path && *path && strcmp(path, "none") != 0;
}

std::string agentLogEscape(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        // Unsigned, so that bytes from 0x80 up, such as those of a UTF-8 letter, are not negative
        // and escaped where char is signed.
        const unsigned char c = (unsigned char)*p;
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            // Holds the percent sign, two hex digits and the terminator: a tab becomes %09.
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Unbuffered: a line is in the file as soon as the request is parsed.
static LogFileHandle *agentLogOpen([[maybe_unused]] LogFileHandle *current, const char *path, const char *disabled)
{
    // Opening over a live handle would lose the pointer needed to close it.
    assert(current == nullptr);
    if (!agentLogConfigured(path)) {
        debug(40, 1, "%s", disabled);
        return nullptr;
    }
    return logfileOpen(path, 0, 1);
}

// Clearing the handle turns later writes into no-ops and satisfies the assertion in agentLogOpen
// at the next start.
static void agentLogClose(LogFileHandle **lf)
{
    if (*lf)
        logfileDispose(*lf);
    *lf = nullptr;
}

void useragentLogStart(void)
{
    useragentlog = agentLogOpen(useragentlog, Config.useragent_log, "User-Agent logging is disabled.\n");
}

void refererLogStart(void)
{
    refererlog = agentLogOpen(refererlog, Config.referer_log, "Referer logging is disabled.\n");
}

void useragentLogCycle(void)
{
    if (useragentlog)
        logfileRotate(useragentlog);
}

void refererLogCycle(void)
{
    if (refererlog)
        logfileRotate(refererlog);
}

void useragentLogStop(void)
{
    agentLogClose(&useragentlog);
}

void refererLogStop(void)
{
    agentLogClose(&refererlog);
}

void useragentLogWrite(const char *client, const char *agent)
{
    if (!useragentlog)
        return;
    // The common-log time changes once a second; most lines reuse it.
    static time_t last_t = 0;
    static char time_str[128];
    if (curtime != last_t) {
        snprintf(time_str, sizeof(time_str), "%s", httpdLogTimeFormat(curtime));
        last_t = curtime;
    }
    logfileFormat(useragentlog, "%s [%s] \"%s\"\n", client, time_str, agentLogEscape(agent ? agent : "").c_str());
}

void refererLogWrite(const char *client, const char *referer, const char *uri)
{
    if (!refererlog)
        return;
    // Microseconds are cut to milliseconds: 45678 prints as .045.
    logfileFormat(refererlog, "%9d.%03d %s %s %s\n", (int)current_time.tv_sec, (int)(current_time.tv_usec / 1000),
                  client, agentLogEscape(referer ? referer : "-").c_str(), agentLogEscape(uri ? uri : "-").c_str());
}
