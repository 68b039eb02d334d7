// Runs a fuzz target over every file of the corpus directories given on the
// command line, so that the seed corpus is a regression test in ordinary builds.
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// Tells the targets that waits are not hang checks here (fuzz_server.h).
extern "C" const int fuzz_replaying = 1;
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replayPath(const std::string &path)
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        fprintf(stderr, "replay: %s: cannot stat\n", path.c_str());
        return 1;
    }
    if (S_ISDIR(sb.st_mode)) {
        DIR *d = opendir(path.c_str());
        if (!d)
            return 1;
        int n = 0;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            n += replayPath(path + "/" + e->d_name) == 0;
        }
        closedir(d);
        fprintf(stderr, "replay: %s: %d inputs\n", path.c_str(), n);
        return 0;
    }
    // Which input a failed check came from, in the test's output.
    fprintf(stderr, "replay: %s\n", path.c_str());
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    return 0;
}

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int rc = 0;
    for (int i = 1; i < argc; ++i)
        rc |= replayPath(argv[i]);
    return rc;
}
