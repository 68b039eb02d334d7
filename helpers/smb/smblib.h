// SMB client of the domain helpers: call a domain controller through the
// NetBIOS session layer, negotiate a dialect, and check one user's
// credentials with a session setup. Blocking, one request at a time; the
// last errors are process-wide, as in the NetBIOS layer below.
#ifndef QUARN_HELPERS_SMB_SMBLIB_H
#define QUARN_HELPERS_SMB_SMBLIB_H

#include "rfcnb.h"

// Error codes. A negative result names its absolute value and adds that the
// NetBIOS layer failed underneath (its own last error says how).
enum smbErrorCode {
    SMBLIBE_Success = 0,
    SMBLIBE_Remote, // the server answered with an error class and code
    SMBLIBE_BAD,    // a response that is no SMB answer to our request
    SMBLIBE_NotImpl,
    SMBLIBE_ProtLow, // dialect too old for the request
    SMBLIBE_NoSpace,
    SMBLIBE_BadParam,
    SMBLIBE_NegNoProt, // none of our dialects accepted
    SMBLIBE_SendFailed,
    SMBLIBE_RecvFailed,
    SMBLIBE_GuestOnly, // logged on, but only as guest
    SMBLIBE_CallFailed,
    SMBLIBE_ProtUnknown, // the server picked a dialect we did not offer
    SMBLIBE_NoSuchMsg,
};

// Dialect protocol numbers that change what the client sends.
enum { SMB_P_LanMan1 = 3, SMB_P_NT1 = 8 };

// NULL-terminated dialect lists offered by the NTLM helper and by the basic
// helper; every name is in the table that maps dialects to protocol numbers.
extern const char *const smbNtlmDialects[];
extern const char *const smbBasicDialects[];

struct smbConnection {
    rfcnbConnection *trans = nullptr;
    int protocol = -1;     // protocol number of the negotiated dialect
    int dialectIndex = -1; // the server's pick in our list
    char server[80] = "";
    char domain[80] = ""; // the basic helper's domain, given at connect time
    const char *OSName = "UNIX of some type";
    const char *LMType = "SMBlib LM2.1 minus a bit";
    char myName[81] = "";
    int pid = 0, mid = 0, uid = 0, gid = 0;
    // From the negotiate response.
    bool userSecurity = false;
    bool encryptPasswords = false;
    unsigned maxXmit = 0, maxMpx = 0, maxVcs = 0, rawMode = 0, maxRaw = 0;
    unsigned sessionKey = 0;
    int svrTZ = 0;
    int encryptionKeyLen = 0;
    unsigned char encryptionKey[8] = {};
};

// Calls server (its name upper-cased is the called name; it is also resolved
// as the host) from this host's name upper-cased, on port 139 unless told
// otherwise. The NTLM helper's form cuts the host name at its first '.', the
// basic helper's does not. Returns a new connection, or NULL with error
// -SMBLIBE_CallFailed.
smbConnection *smbConnectServer(const char *server, const char *domain, bool cutLocalName = true,
                                int port = RFCNB_DEFAULT_PORT);

// Negotiates one of dialects. 0, or -1 with the last error set.
int smbNegotiate(smbConnection *con, const char *const *dialects);

// Session setup for user in domain. With precomputed, password points at a
// 24-byte challenge response; otherwise it is the password, sent as its LM
// response when the server asked for encrypted passwords and in clear when it
// did not. A guest logon fails (SMBLIBE_GuestOnly). 0 when the server accepted
// the credentials, else -1 with the last errors set.
int smbLogon(smbConnection *con, const char *user, const char *password, const char *domain, bool precomputed);
// The basic helper's form: the connection's domain, virtual circuit 0.
int smbLogonPlain(smbConnection *con, const char *user, const char *password);

// Hangs up and frees con; NULL is allowed.
void smbDisconnect(smbConnection *con);

int smbLastError(void);
// The failing response's error class (low byte), reserved byte and error
// code (high 16 bits); 0 when the last failure was no server's error.
unsigned smbLastSmbError(void);
int smbErrorClass(unsigned smbError);
int smbErrorCodeOf(unsigned smbError);
// The text of code (see smbErrorCode) into buf; returns buf.
char *smbErrorText(int code, char *buf, int size);

#endif
