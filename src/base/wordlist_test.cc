// Word and integer lists.
#include "wordlist.h"

#include "MemBuf.h"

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
    // Copied before the move, so c holds just one and two and does not see three arrive in a.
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
    // After the move a owns the node that came from b, so freeing a and c releases everything.
    wordlistFreeAll(&a);
    wordlistFreeAll(&c);
    EXPECT_EQ(a, nullptr);
}

TEST(Intlist, HasAndFree)
{
    intlist *head = nullptr;
    for (int i : {3, 5}) {
        // intlist has no append function, so nodes are built by hand, on the heap because
        // intlistFreeAll releases each one.
        auto *n = static_cast<intlist *>(calloc(1, sizeof(intlist)));
        n->i = i;
        // Pushing at the front leaves the order 5, 3.
        n->next = head;
        head = n;
    }
    EXPECT_TRUE(intlistHas(head, 5));
    EXPECT_FALSE(intlistHas(head, 4));
    intlistFreeAll(&head);
    EXPECT_EQ(head, nullptr);
}

} // namespace
