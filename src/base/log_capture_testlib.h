// Test helper: points the debug log at a scratch file while a scope lives,
// with the levels it asks for, and gives back what was logged. The stream
// and every section's level are restored when it goes.
#ifndef QUARN_LOG_CAPTURE_TESTLIB_H
#define QUARN_LOG_CAPTURE_TESTLIB_H

#include "debug.h"

#include <algorithm>
#include <cstdio>
#include <string>

struct LogCapture {
    FILE *f;
    FILE *saved;
    int savedLevels[MAX_DEBUG_SECTIONS];

    // Every section at level 10.
    LogCapture()
    {
        start();
        std::fill(std::begin(debugLevels), std::end(debugLevels), 10);
    }
    // Only the given section's level changes.
    LogCapture(int section, int level)
    {
        start();
        debugLevels[section] = level;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture()
    {
        debug_log = saved;
        fclose(f);
        std::copy(std::begin(savedLevels), std::end(savedLevels), std::begin(debugLevels));
    }

    std::string text()
    {
        fflush(f);
        rewind(f);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        return s;
    }

private:
    void start()
    {
        f = tmpfile();
        saved = debug_log;
        debug_log = f;
        std::copy(std::begin(debugLevels), std::end(debugLevels), std::begin(savedLevels));
    }
};

#endif
