// The two password hashes and the response both share: the 16-byte hash,
// padded to 21 bytes, gives three DES keys that each encrypt the challenge.
#include "smbencrypt.h"

#include "des.h"
#include "md4.h"

#include <cstring>

// Key i starts at byte 7 * i. The hash ends at byte 16, so the third key is hash bytes 14 and 15
// followed by five zeros.
static void smbOWFEncrypt(const unsigned char hash[16], const unsigned char challenge[8], unsigned char out[24])
{
    unsigned char keys[21] = {};
    memcpy(keys, hash, 16);
    for (int i = 0; i < 3; ++i)
        desEncrypt7(keys + 7 * i, challenge, out + 8 * i);
}

void smbLmResponse(const char *password, const unsigned char challenge[8], unsigned char out[24])
{
    static const unsigned char lmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    // Shorter passwords stay zero-padded. Each 7-byte half is a DES key of its own, giving one
    // half of the hash.
    unsigned char pw[14] = {};
    for (size_t i = 0; i < sizeof(pw) && password[i]; ++i) {
        unsigned char c = (unsigned char)password[i];
        pw[i] = (c >= 'a' && c <= 'z') ? (unsigned char)(c - 'a' + 'A') : c;
    }
    unsigned char hash[16];
    desEncrypt7(pw, lmMagic, hash);
    desEncrypt7(pw + 7, lmMagic, hash + 8);
    smbOWFEncrypt(hash, challenge, out);
}

void smbNtResponse(const char *password, const unsigned char challenge[8], unsigned char out[24])
{
    // Room for 128 bytes of two each. The low byte comes first, and only 2 * n bytes are hashed,
    // with no terminator.
    unsigned char wide[256];
    size_t n = strnlen(password, 128);
    for (size_t i = 0; i < n; ++i) {
        wide[2 * i] = (unsigned char)password[i];
        wide[2 * i + 1] = 0;
    }
    unsigned char hash[16];
    md4Digest(wide, 2 * n, hash);
    smbOWFEncrypt(hash, challenge, out);
}
