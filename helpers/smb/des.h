// DES single-block encryption, the one use the challenge responses make of
// it: no decryption, no chaining modes, no key schedule kept between calls.
#ifndef QUARN_HELPERS_SMB_DES_H
#define QUARN_HELPERS_SMB_DES_H

// Encrypts one 8-byte block with an 8-byte key (parity bits ignored).
void desEncryptBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]);

// Spreads 56 key bits over 8 bytes, 7 at a time from the most significant
// end, each shifted left by one so the parity bit is 0.
void desKey7To8(const unsigned char key7[7], unsigned char key8[8]);

// desEncryptBlock with a 7-byte key, as the password hashes take them.
void desEncrypt7(const unsigned char key7[7], const unsigned char in[8], unsigned char out[8]);

#endif
