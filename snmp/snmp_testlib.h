// Test helpers of the SNMP library: bytes written as hex text, and copies of
// them in heap blocks of exactly their size, so that the sanitizers catch a
// read or write of one byte too many.
#ifndef QUARN_SNMP_TESTLIB_H
#define QUARN_SNMP_TESTLIB_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// "02 01 00" -> {2, 1, 0}; blanks are ignored.
inline Bytes hex(const std::string &text)
{
    Bytes b;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back((unsigned char)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

inline std::string toHex(const unsigned char *p, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

inline std::string toHex(const Bytes &b)
{
    return toHex(b.data(), b.size());
}

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes repeat(const Bytes &b, int n)
{
    Bytes r;
    for (int i = 0; i < n; ++i)
        r = r + b;
    return r;
}

// A heap block holding exactly these bytes (or exactly n unwritten bytes).
struct ExactBuffer {
    std::unique_ptr<unsigned char[]> p;
    int size;
    explicit ExactBuffer(const Bytes &b) : p(new unsigned char[b.size()]), size((int)b.size())
    {
        if (!b.empty())
            memcpy(p.get(), b.data(), b.size());
    }
    explicit ExactBuffer(int n) : p(new unsigned char[n]), size(n) {}
    unsigned char *data() { return p.get(); }
};

#endif
