// Word and integer lists, and values read from files named on a line.
#include "wordlist.h"

#include "MemBuf.h"
#include "cache_cf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> words(const wordlist *w)
{
    std::vector<std::string> v;
    for (; w; w = w->next)
        v.push_back(w->key);
    return v;
}

TEST(Wordlist, AppendMoveCopyAndFree)
{
    wordlist *a = nullptr, *b = nullptr;
    wordlistAppend(&a, "one");
    wordlistAppend(&a, "two");
    wordlistAppend(&b, "three");
    wordlist *c = wordlistCopy(a);
    wordlistMoveAppend(&a, &b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(words(a), (std::vector<std::string>{"one", "two", "three"}));
    wordlistAppendCopies(&c, a);
    EXPECT_EQ(words(c), (std::vector<std::string>{"one", "two", "one", "two", "three"}));
    MemBuf mb;
    memBufInitDefault(&mb);
    wordlistPrintLines(&mb, a);
    EXPECT_EQ(std::string(mb.buf, mb.size), "one\ntwo\nthree\n");
    memBufRelease(&mb);
    wordlistFreeAll(&a);
    wordlistFreeAll(&c);
    EXPECT_EQ(a, nullptr);
}

TEST(Intlist, HasAndFree)
{
    intlist *head = nullptr;
    for (int i : {3, 5}) {
        auto *n = static_cast<intlist *>(calloc(1, sizeof(intlist)));
        n->i = i;
        n->next = head;
        head = n;
    }
    EXPECT_TRUE(intlistHas(head, 5));
    EXPECT_FALSE(intlistHas(head, 4));
    intlistFreeAll(&head);
    EXPECT_EQ(head, nullptr);
}

TEST(StrtokFile, ValuesFromNamedFilesAndTheLine)
{
    char dir[] = "/tmp/strtokfile.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/values";
    std::string longValue(600, 'v');
    std::ofstream(path) << "  two  words   # trailing comment\n"
                           "# a comment line\n"
                           "\n"
                           "   \t\n"
                        << longValue << "\n"
                        << "last\n";
    std::string line = "plain \"" + path + "\" after";
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    configTokenReset(buf.data());
    std::vector<std::string> got;
    while (char *v = strtokFile())
        got.push_back(v);
    EXPECT_EQ(got, (std::vector<std::string>{"plain", "two  words", longValue, "last", "after"}));

    std::string line2 = "a '" + path + "' b # comment";
    std::vector<char> buf2(line2.begin(), line2.end());
    buf2.push_back('\0');
    configTokenReset(buf2.data());
    got.clear();
    while (char *v = strtokFile())
        got.push_back(v);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "two  words", longValue, "last", "b"}));
}

TEST(StrtokFile, AMissingFileIsABungledLine)
{
    std::string line = "a 'no-such-values-file' b";
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    configTokenReset(buf.data());
    EXPECT_STREQ(strtokFile(), "a");
    EXPECT_EXIT(strtokFile(), ::testing::ExitedWithCode(1), "FATAL: Bungled");
}

} // namespace
