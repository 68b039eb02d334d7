// Strict dotted-quad parsing (see safe_inet_addr.h).
#include "safe_inet_addr.h"

#include <arpa/inet.h>
#include <cctype>

// Each part is read digit by digit: scanf's "%d" would also take signs,
// blanks and overflowing numbers.
int strict_inet_addr(const char *s, struct in_addr *addr)
{
    if (!s)
        return 0;
    unsigned int part[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*s != '.')
                return 0;
            ++s;
        }
        if (!isdigit((unsigned char)*s))
            return 0;
        unsigned int v = 0;
        while (isdigit((unsigned char)*s)) {
            v = v * 10 + (unsigned)(*s - '0');
            if (v > 255)
                return 0;
            ++s;
        }
        part[i] = v;
    }
    if (*s != '\0')
        return 0;
    if (addr)
        addr->s_addr = htonl((part[0] << 24) | (part[1] << 16) | (part[2] << 8) | part[3]);
    return 1;
}
