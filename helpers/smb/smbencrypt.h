// LAN Manager and NT challenge responses (NTLM version 1) computed from a
// password in clear, for logons that must not send the password itself and
// for spotting responses made from an empty password.
#ifndef QUARN_HELPERS_SMB_SMBENCRYPT_H
#define QUARN_HELPERS_SMB_SMBENCRYPT_H

enum { SMB_CHALLENGE_LEN = 8, SMB_RESPONSE_LEN = 24 };

// The password is cut at 14 bytes and upper-cased (ASCII letters only).
void smbLmResponse(const char *password, const unsigned char challenge[8], unsigned char out[24]);
// The password is cut at 128 bytes, each byte widened to one 16-bit unit.
void smbNtResponse(const char *password, const unsigned char challenge[8], unsigned char out[24]);

#endif
