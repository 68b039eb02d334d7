// The AS database: answers fed in pieces as reads deliver them (a word cut
// at a read's end, a word longer than a read, junk), then addresses
// matched by the longest prefix against lists of AS numbers.
#include "asn.h"

#include "comm_testkit.h"
#include "wordlist.h"

#include <arpa/inet.h>

using namespace commtest;

namespace {

// Feeds text to the parser as the fetch does: the answer arrives `piece`
// bytes at a time, and each read hands over what has arrived from where
// the parser stopped, at most 4096 bytes.
void feed(int as, const std::string &text, size_t piece)
{
    bool skipping = false;
    size_t offset = 0;
    for (size_t arrived = std::min(piece, text.size());; arrived = std::min(arrived + piece, text.size())) {
        for (;;) {
            size_t len = std::min<size_t>(4096, arrived - offset);
            bool at_end = offset + len == text.size();
            size_t used = asnParseWords(as, text.data() + offset, len, at_end, &skipping);
            offset += used;
            if (at_end)
                return;
            if (used == 0 || offset == arrived)
                break; // wait for more to arrive
        }
    }
}

int match(std::initializer_list<int> numbers, const char *address)
{
    intlist *list = nullptr, **tail = &list;
    for (int n : numbers) {
        *tail = new intlist{n, nullptr};
        tail = &(*tail)->next;
    }
    struct in_addr a;
    inet_pton(AF_INET, address, &a);
    int r = asnMatchIp(list, a);
    while (list) {
        intlist *next = list->next;
        delete list;
        list = next;
    }
    return r;
}

TEST(AsnDb, PrefixesFromPiecesMatchByTheLongestPrefix)
{
    setUpProcess();
    asnDbInit();
    std::string long_word(5000, 'x');
    for (size_t piece : {size_t(100000), size_t(7), size_t(1)}) {
        SCOPED_TRACE(piece);
        asnDbFree();
        asnDbInit();
        feed(64500, "10.0.0.0/8\n10.1.0.0/16 junk 1.2.3/8 text/plain\t" + long_word + " 192.168.0.0/24", piece);
        feed(64501, "10.1.0.0/16\r\n0.0.0.0/0 ", piece); // a route for all, asked for
        // A word holding a NUL is no route: read up to the NUL it would be
        // 14.0.0.0/1, half of all addresses.
        const char odd[] = "14.0.0.0/1\0x 13.0.0.0/8";
        feed(64502, std::string(odd, sizeof(odd) - 1), piece);
        struct Case {
            std::initializer_list<int> numbers;
            const char *address;
            int expected;
            // clang-format off
        } cases[] = {
            {{64500}, "10.2.3.4", 1},
            {{64501}, "10.2.3.4", 0},        // only 10/8, of 64500
            {{64501}, "10.1.2.3", 1},        // 10.1/16 is announced by both
            {{64500}, "10.1.2.3", 1},
            {{64500}, "192.168.0.77", 1},    // the last word, without a newline
            {{64500}, "192.168.1.1", 0},
            {{64501}, "172.16.0.1", 1},      // only the /0 covers it
            {{64502}, "1.2.3.4", 0},
            {{64502}, "13.1.2.3", 1},
            {{64500, 64501}, "0.0.0.0", 0},  // never
            {{64500, 64501}, "255.255.255.255", 0},
        };
        // clang-format on
        for (const Case &c : cases)
            EXPECT_EQ(match(c.numbers, c.address), c.expected) << c.address;
    }
    asnDbFree();
    EXPECT_EQ(match({64500}, "10.2.3.4"), 0); // no database, no match
}

// A length that is not 0 to 32 in digits alone skips the word: read as a
// number as far as it goes, "0.0.0.0/0x" would route every address.
TEST(AsnDb, PrefixLengthIsDigitsAloneUpTo32)
{
    setUpProcess();
    const struct {
        const char *word;
        const char *inside; // an address in the prefix when it loads
        int loaded;
        // clang-format off
    } cases[] = {
        {"0.0.0.0/0", "172.16.0.1", 1},
        {"10.0.0.0/8", "10.9.9.9", 1},
        {"10.0.0.0/008", "10.9.9.9", 1},
        {"10.1.2.3/32", "10.1.2.3", 1},
        {"0.0.0.0/0x", "172.16.0.1", 0},
        {"0.0.0.0/", "172.16.0.1", 0},
        {"0.0.0.0/-1", "172.16.0.1", 0},
        {"0.0.0.0/+0", "172.16.0.1", 0},
        {"10.1.2.3/33", "10.1.2.3", 0},
        {"10.0.0.0/4294967304", "10.9.9.9", 0},  // 2^32 + 8
        {"10.0.0.0/8/16", "10.9.9.9", 0},
        {"10.0.0.0/8.0", "10.9.9.9", 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        asnDbInit();
        feed(64502, std::string(c.word) + "\n", 4096);
        EXPECT_EQ(match({64502}, c.inside), c.loaded);
        asnDbFree();
    }
}

} // namespace
