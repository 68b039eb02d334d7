// The user-agent and referer logs: one line per parsed client request that
// carries the header, in files of their own (useragent_log, referer_log).
// Each is opened, rotated and closed with the other logs by main.cc.
//
// The header values come from strangers: control bytes are escaped so
// that no value can start a line of its own; blanks and quotes stay.
#ifndef QUARN_AGENT_LOGS_H
#define QUARN_AGENT_LOGS_H

#include <string>

// Open the configured log ("none" or unset: log that it is disabled). An
// unopenable file is fatal.
void useragentLogStart(void);
void refererLogStart(void);
void useragentLogCycle(void);
void refererLogCycle(void);
void useragentLogStop(void);
void refererLogStop(void);

// "%s [%s] \"%s\"": client name, local time in the common-log form, agent.
void useragentLogWrite(const char *client, const char *agent);
// "%9d.%03d %s %s %s": time, client name, referer, URL ("-" for NULL).
void refererLogWrite(const char *client, const char *referer, const char *uri);

// text with CR and LF as "\r" and "\n" and other control bytes as %xx.
std::string agentLogEscape(const char *text);

#endif
