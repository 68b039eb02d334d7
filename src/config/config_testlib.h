// Test helpers for reading configurations as the server reads them: a
// scratch directory for the files, the base lines the post-parse checks
// need, the whole configuration dump and the dump lines of one directive;
// and setting one string directive directly.
#ifndef QUARN_CONFIG_TESTLIB_H
#define QUARN_CONFIG_TESTLIB_H

#include "cache_cf.h"
#include "report_text.h"
#include "util.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Paths the post-parse checks look for, pointed at what exists here.
inline const char *const BaseLines = "visible_hostname cache.test\n"
                                     "mime_table /etc/hosts\n"
                                     "unlinker_program /bin/sh\n"
                                     "icon_directory /tmp\n"
                                     "error_directory /tmp\n";

inline std::string scratchDir()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/quarn_config_test.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    return dir;
}

inline std::string writeFile(const std::string &name, const std::string &text)
{
    std::string path = scratchDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Reads text (after the base lines) as the configuration file quarn.conf.
inline int parseText(const std::string &text, bool withBase = true)
{
    return parseConfigFile(writeFile("quarn.conf", (withBase ? std::string(BaseLines) : "") + text).c_str());
}

inline std::string dumpAll()
{
    return reportText(configDumpAll);
}

// The dump lines that begin with the given word.
inline std::string dumpLinesOf(const std::string &dump, const std::string &word)
{
    std::istringstream in(dump);
    std::string line, out;
    while (std::getline(in, line))
        if (line.compare(0, word.size() + 1, word + " ") == 0)
            out += line + "\n";
    return out;
}

// Sets a string directive as the reader would: a heap copy the
// configuration owns; NULL unsets it.
inline void setConfigString(char **slot, const char *value)
{
    xrelease(*slot);
    *slot = value ? xstrdup(value) : nullptr;
}

#endif
