// Building the HTML of a 10,000-entry FTP listing (UNIX long format, a mix
// of files, directories and links), line by line as the gateway does, with
// the shipped MIME table for the icons and links.
#include "cache_cf.h"
#include "ftp.h"
#include "mime.h"
#include "store.h"
#include "store_dir.h"
#include "util.h"
#include "wiring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

static std::vector<std::string> listingLines(int n)
{
    std::vector<std::string> lines;
    char buf[256];
    for (int i = 0; i < n; i++) {
        switch (i % 4) {
        case 0:
            snprintf(buf, sizeof(buf), "drwxr-xr-x   2 ftp      ftp          4096 Jan 10  2003 dir%05d", i);
            break;
        case 1:
            snprintf(buf, sizeof(buf), "lrwxrwxrwx   1 root     root            7 Feb 28 12:00 link%05d -> target", i);
            break;
        default:
            snprintf(buf, sizeof(buf), "-rw-r--r--   1 1001     100      %9d Mar  5 14:02 file number %05d.tar.gz",
                     i * 977, i);
            break;
        }
        lines.emplace_back(buf);
    }
    return lines;
}

// A memory-only store for the icons the table loads, then the table.
static void loadMimeTable()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    wiringSetHooks();
    configApplyDefaults();
    xrelease(Config.cache_store_log);
    Config.cache_store_log = xstrdup("none");
    storeSettingsDefaults();
    storeStartup();
    xrelease(Config.visible_hostname);
    Config.visible_hostname = xstrdup("bench.example");
    xrelease(Config.icon_directory);
    Config.icon_directory = xstrdup(QUARN_SOURCE_DIR "/etc/icons");
    mimeInit(QUARN_SOURCE_DIR "/etc/mime.conf");
}

static void BM_ListingOf10000Entries(benchmark::State &st)
{
    loadMimeTable();
    Config.ftp_list_width = 32;
    const std::vector<std::string> lines = listingLines(10000);
    FtpStateData state;
    state.title_url = "ftp://ftp.example.com/pub/";
    size_t bytes = 0;
    for (auto _ : st) {
        for (const std::string &l : lines) {
            const std::string html = ftpListLineHtml(l.c_str(), &state);
            bytes += html.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ListingOf10000Entries)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
