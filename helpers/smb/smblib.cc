// SMB negotiate and session setup (see smblib.h). Responses come from the
// network: every field read is checked to lie inside the bytes received.
#include "smblib.h"

#include "smbencrypt.h"
#include "util.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// Holds the last result code. A negative value means that the session layer below failed, and
// smbErrorText then adds that layer's own text. smbConnectServer sets it only on failure.
static int smbErrno = SMBLIBE_Success;
// The server's error from the last failed response, packed with the class in the low byte and the
// code in the upper 16 bits. Negotiate and session setup clear it before they start, so an old
// value is not taken for a new one.
static unsigned smbSmbErrno = 0;

// Maps a dialect name to its protocol level; several names share one. The server answers with an
// index into the list it was offered, not into this table, so smbNegotiate looks the level up by
// name. A name offered but absent here ends in SMBLIBE_ProtUnknown.
static const struct {
    const char *name;
    int protocol;
    // clang-format off
} smbDialectTable[] = {
    {"PC NETWORK PROGRAM 1.0", 0}, {"MICROSOFT NETWORKS 1.03", 1}, {"MICROSOFT NETWORKS 3.0", 2},
    {"DOS LANMAN1.0", 2},          {"LANMAN1.0", 3},               {"DOS LM1.2X002", 4},
    {"LM1.2X002", 5},              {"DOS LANMAN2.1", 7},           {"LANMAN2.1", 7},
    {"Samba", 8},                  {"NT LM 0.12", 8},              {"NT LANMAN 1.0", 8},
};

// The order is part of the protocol, since the server picks by position. The null entry ends the
// list for smbNegotiate.
const char *const smbNtlmDialects[] = {
    "PC NETWORK PROGRAM 1.0", "MICROSOFT NETWORKS 1.03", "MICROSOFT NETWORKS 3.0", "DOS LANMAN1.0",
    "LANMAN1.0", "DOS LM1.2X002", "LM1.2X002", "DOS LANMAN2.1", "LANMAN2.1", "Samba", "NT LM 0.12",
    "NT LANMAN 1.0", nullptr,
};

// Leaves out the DOS variants and LANMAN2.1.
const char *const smbBasicDialects[] = {
    "PC NETWORK PROGRAM 1.0", "MICROSOFT NETWORKS 1.03", "MICROSOFT NETWORKS 3.0", "LANMAN1.0", "LM1.2X002",
    "Samba", "NT LM 0.12", "NT LANMAN 1.0", nullptr,
};
// clang-format on

static const char *const smbErrorTexts[] = {
    "Request completed sucessfully.",
    "Server returned a non-zero SMB Error Class and Code.",
    "A lower layer protocol error occurred.",
    "Function not yet implemented.",
    "The protocol negotiated does not support the request.",
    "No space available for operation.",
    "One or more bad parameters passed.",
    "None of the protocols we offered were accepted.",
    "The attempt to send an SMB request failed. See protocol error info.",
    "The attempt to get an SMB response failed. See protocol error info.",
    "The logon request failed, but you were logged in as guest.",
    "The attempt to call the remote server failed. See protocol error info.",
    "The protocol dialect specified in a NegProt and accepted by the server is unknown.",
    "No such error code.",
};

// SMB header fields and the start of the parameter words.
enum {
    // Offsets count from the 0xFF that starts the SMB, without the 4-byte session header.
    // Parameter word k lies at 33 + 2 * k, so word 2 is at 37.
    SMB_HDR_COM = 4,
    SMB_HDR_RCLS = 5,
    SMB_HDR_REH = 6,
    SMB_HDR_ERR = 7,
    SMB_HDR_PID = 26,
    SMB_HDR_UID = 28,
    SMB_HDR_MID = 30,
    SMB_HDR_WCT = 32,
    SMB_HDR_VWV = 33,
    SMBnegprot = 0x72,
    SMBsesssetupX = 0x73,
};

int smbLastError(void)
{
    return smbErrno;
}

unsigned smbLastSmbError(void)
{
    return smbSmbErrno;
}

int smbErrorClass(unsigned smbError)
{
    return (int)(smbError & 0xff);
}

// An error of class 1 and code 5 is packed as 0x00050001, and the shift gives the 5 back.
int smbErrorCodeOf(unsigned smbError)
{
    return (int)(smbError >> 16);
}

// The sign of code only chooses whether the lower layer's message is appended; its size selects
// the text, and values past the table read as its last entry. The lower layer's message is its
// latest, so ask before making another call. Text longer than size is cut.
char *smbErrorText(int code, char *buf, int size)
{
    int index = code < 0 ? -code : code;
    if (index > SMBLIBE_NoSuchMsg)
        index = SMBLIBE_NoSuchMsg;
    if (code < 0)
        snprintf(buf, (size_t)size, "%s\n\t%s", smbErrorTexts[index], rfcnbErrorText());
    else
        snprintf(buf, (size_t)size, "%s", smbErrorTexts[index]);
    return buf;
}

// Stores the code and gives the -1 that callers return, so a failure is one statement. Codes from
// smbExchange may already be negative and are kept so.
static int smbFail(int code)
{
    smbErrno = code;
    return -1;
}

// SMB numbers are little-endian and may start at odd offsets, so they are put together bytewise:
// 0x34, 0x12 gives 0x1234.
static unsigned smbGet16(const unsigned char *p)
{
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}

static unsigned smbGet32(const unsigned char *p)
{
    return smbGet16(p) | smbGet16(p + 2) << 16;
}

static void smbPut16(std::string &m, unsigned v)
{
    m += (char)(v & 0xff);
    m += (char)((v >> 8) & 0xff);
}

static void smbPut32(std::string &m, unsigned v)
{
    smbPut16(m, v & 0xffff);
    smbPut16(m, v >> 16);
}

// The 32-byte header of a request from con.
static std::string smbHeader(const smbConnection *con, int command)
{
    // Fields not written below stay zero.
    std::string m(32, '\0');
    m[0] = (char)0xFF;
    m[1] = 'S';
    m[2] = 'M';
    m[3] = 'B';
    m[SMB_HDR_COM] = (char)command;
    m[SMB_HDR_PID] = (char)con->pid;
    m[SMB_HDR_PID + 1] = (char)(con->pid >> 8);
    // The user id that smbSessionSetup stored goes into later requests from here.
    m[SMB_HDR_UID] = (char)con->uid;
    m[SMB_HDR_UID + 1] = (char)(con->uid >> 8);
    m[SMB_HDR_MID] = (char)con->mid;
    m[SMB_HDR_MID + 1] = (char)(con->mid >> 8);
    return m;
}

// Finishes request (header, word count and words already in it) with the
// byte count and bytes.
static void smbFinish(std::string &request, const std::string &bytes)
{
    smbPut16(request, (unsigned)bytes.size());
    request += bytes;
}

// Sends request and reads the answer into response (at most the request's
// size, at least minSize bytes of room). 0 or the failing error code.
static int smbExchange(smbConnection *con, const std::string &request, int minSize, int command, std::string *response)
{
    // The whole request travels as one fragment, freed before the result is looked at so that a
    // failed send does not leak it.
    rfcnbFragment *f = rfcnbAllocFragment((int)request.size());
    memcpy(f->data, request.data(), request.size());
    int sent = rfcnbSend(con->trans, f, f->len);
    rfcnbFreeFragments(f);
    if (sent < 0)
        return -SMBLIBE_SendFailed;

    // A longer answer is cut to this room by rfcnbRecv, so minSize must cover the fields the
    // caller needs when its request is short.
    int room = (int)request.size() > minSize ? (int)request.size() : minSize;
    f = rfcnbAllocFragment(room);
    // rfcnbRecv counts the session header in its length, hence the extra 4.
    int got = rfcnbRecv(con->trans, f, room + 4);
    if (got >= 0)
        response->assign((const char *)f->data, (size_t)got);
    rfcnbFreeFragments(f);
    if (got < 0)
        return -SMBLIBE_RecvFailed;

    // The answer must be an SMB reply to this command, with its words and
    // byte count all there.
    const unsigned char *r = (const unsigned char *)response->data();
    size_t len = response->size();
    // The order matters: the length test comes first so that the word count at byte 32 can be
    // read, and that count then sets the real minimum. With 17 words, 33 + 34 + 2 = 69 bytes must
    // be there. These failures stay positive because the transport itself worked.
    if (len < SMB_HDR_VWV || memcmp(r, "\xffSMB", 4) != 0 || r[SMB_HDR_COM] != command ||
        len < (size_t)SMB_HDR_VWV + 2 * r[SMB_HDR_WCT] + 2)
        return SMBLIBE_BAD;
    return SMBLIBE_Success;
}

// Keeps the response's error, if it carries one.
static bool smbResponseFailed(const std::string &response)
{
    // Expects a response that smbExchange accepted, which is long enough for the error fields at
    // bytes 5 to 8.
    const unsigned char *r = (const unsigned char *)response.data();
    if (r[SMB_HDR_RCLS] == 0)
        return false;
    smbSmbErrno = r[SMB_HDR_RCLS] | (unsigned)r[SMB_HDR_REH] << 8 | smbGet16(r + SMB_HDR_ERR) << 16;
    return true;
}

// Fills in the connection and calls the server. The name given is used twice: in upper case as the
// NetBIOS name, and unchanged as the address to connect to. The caller ends a returned connection
// with smbDisconnect.
smbConnection *smbConnectServer(const char *server, const char *domain, bool cutLocalName, int port)
{
    smbConnection *con = new smbConnection;
    xstrcopy(con->server, server, sizeof(con->server));
    xstrcopy(con->domain, domain ? domain : "", sizeof(con->domain));
    if (gethostname(con->myName, 80) != 0)
        xstrcopy(con->myName, "unknown", sizeof(con->myName));
    // gethostname may leave a cut name without a terminator.
    con->myName[80] = '\0';
    if (cutLocalName) {
        // Keeps the host part only: "pc7.lan" becomes "pc7".
        if (char *dot = strchr(con->myName, '.'))
            *dot = '\0';
    }
    // Both header fields are 16 bits wide, so process 70000 is sent as 4464. The message id is not
    // advanced between requests.
    con->pid = con->mid = (int)(getpid() & 0xffff);

    char called[80], calling[81];
    xstrcopy(called, con->server, sizeof(called));
    xstrcopy(calling, con->myName, sizeof(calling));
    for (char *p = called; *p; ++p)
        *p = (char)toupper((unsigned char)*p);
    for (char *p = calling; *p; ++p)
        *p = (char)toupper((unsigned char)*p);
    // The upper-cased copies are only for the call; con keeps the names as they were given.
    con->trans = rfcnbCall(called, calling, server, port);
    if (!con->trans) {
        delete con;
        smbErrno = -SMBLIBE_CallFailed;
        return nullptr;
    }
    return con;
}

// Offers the dialects and stores the server's choice, limits and challenge in con. It has to
// succeed before a logon, which depends on the protocol level, the password mode and the challenge
// set here.
int smbNegotiate(smbConnection *con, const char *const *dialects)
{
    smbSmbErrno = 0;
    std::string request = smbHeader(con, SMBnegprot), bytes;
    request += '\0'; // no words
    int count = 0;
    // Each entry is the byte 0x02, the name and a zero byte. The final count is also the limit for
    // the server's index.
    for (; dialects[count]; ++count) {
        bytes += '\x02';
        bytes += dialects[count];
        bytes += '\0';
    }
    smbFinish(request, bytes);

    std::string response;
    // An NT answer needs 77 bytes up to the end of its challenge, which a short list of dialects
    // might not reserve by itself.
    int rc = smbExchange(con, request, 110, SMBnegprot, &response);
    if (rc != SMBLIBE_Success)
        return smbFail(rc);
    if (smbResponseFailed(response))
        return smbFail(SMBLIBE_Remote);
    const unsigned char *r = (const unsigned char *)response.data();
    size_t len = response.size();
    int wct = r[SMB_HDR_WCT];
    if (wct < 1)
        return smbFail(SMBLIBE_BAD);
    unsigned index = smbGet16(r + SMB_HDR_VWV);
    // 0xFFFF means that no dialect suited the server. It is tested before the range check, which
    // would report it as an unknown protocol.
    if (index == 0xFFFF)
        return smbFail(SMBLIBE_NegNoProt);
    if (index >= (unsigned)count)
        return smbFail(SMBLIBE_ProtUnknown);
    con->dialectIndex = (int)index;
    // Stays -1 when the lookup finds nothing.
    con->protocol = -1;
    for (const auto &d : smbDialectTable)
        if (strcmp(d.name, dialects[index]) == 0)
            con->protocol = d.protocol;
    if (con->protocol < 0)
        return smbFail(SMBLIBE_ProtUnknown);

    // 33 bytes, 13 words and the byte count end at 61, where the 8-byte challenge starts.
    if (wct == 13 && len >= 61 + 8) {
        unsigned mode = smbGet16(r + 35);
        con->userSecurity = mode & 1;
        con->encryptPasswords = (mode & 2) != 0;
        con->maxXmit = smbGet16(r + 37);
        con->maxMpx = smbGet16(r + 39);
        con->maxVcs = smbGet16(r + 41);
        con->rawMode = smbGet16(r + 43);
        con->sessionKey = smbGet32(r + 45);
        // Goes through short to keep the sign: 0xFFC4 is -60, not 65476.
        con->svrTZ = (short)smbGet16(r + 53);
        con->encryptionKeyLen = (int)smbGet16(r + 55);
        memcpy(con->encryptionKey, r + 61, 8);
    } else if (wct == 17 && len >= 69 + 8) {
        // The NT layout has a one-byte mode at 35, so the fields after it sit at even offsets, and
        // its 17 words put the challenge at 69. A word count other than 13 or 17 leaves all these
        // fields as they were.
        con->userSecurity = r[35] & 1;
        con->encryptPasswords = (r[35] & 2) != 0;
        con->maxMpx = smbGet16(r + 36);
        con->maxVcs = smbGet16(r + 38);
        con->maxXmit = smbGet32(r + 40);
        con->maxRaw = smbGet32(r + 44);
        con->sessionKey = smbGet32(r + 48);
        con->svrTZ = (short)smbGet16(r + 64);
        con->encryptionKeyLen = r[66];
        memcpy(con->encryptionKey, r + 69, 8);
    } else if (wct == 13 || wct == 17) {
        return smbFail(SMBLIBE_BAD); // the key would lie past the bytes received
    }
    smbErrno = SMBLIBE_Success;
    return 0;
}

// Shared by both logons: picks the password form, builds the request for the negotiated level, and
// takes the user id from the answer. ntVirtualCircuit matters only for the NT form; the older one
// sends the process id in that place.
static int smbSessionSetup(smbConnection *con, const char *user, const char *password, const char *domain,
                           bool precomputed, int ntVirtualCircuit)
{
    smbSmbErrno = 0;
    if (con->protocol < SMB_P_LanMan1)
        return smbFail(SMBLIBE_ProtLow);

    std::string pass;
    if (precomputed) {
        // A ready-made response is raw bytes that may include zeros, so its length is fixed:
        // password must point to 24 readable bytes.
        pass.assign(password, SMB_RESPONSE_LEN);
    } else if (con->encryptPasswords) {
        unsigned char lm[SMB_RESPONSE_LEN];
        // Bound to the challenge from smbNegotiate, so it is valid only for this connection.
        smbLmResponse(password, con->encryptionKey, lm);
        pass.assign((const char *)lm, sizeof(lm));
    } else {
        pass = password;
    }

    std::string request = smbHeader(con, SMBsesssetupX), bytes;
    if (con->protocol < SMB_P_NT1) {
        // The word count has to match the fields written below, because the server looks for the
        // byte count right after that many words.
        request += (char)10;
        request += (char)0xFF; // no further command
        request += '\0';
        smbPut16(request, 0);
        smbPut16(request, 0xFFFF);
        smbPut16(request, 2);
        smbPut16(request, (unsigned)con->pid);
        smbPut32(request, 0);
        // This form counts the terminator, so a 24-byte response is announced as 25; the NT form
        // announces 24 and sends no terminator.
        smbPut16(request, (unsigned)pass.size() + 1);
        smbPut32(request, 0);
        bytes = pass + '\0';
        // Starting from a std::string makes each '\0' an appended character; added to a plain
        // pointer it would add nothing.
        bytes += std::string(user) + '\0' + domain + '\0' + con->OSName + '\0';
    } else {
        request += (char)13;
        request += (char)0xFF;
        request += '\0';
        smbPut16(request, 0);
        smbPut16(request, 0xFFFF);
        smbPut16(request, 0);
        smbPut16(request, (unsigned)ntVirtualCircuit);
        smbPut32(request, 0);
        smbPut16(request, (unsigned)pass.size());
        // Length of the second, NT password field: only one response is sent, so it is empty.
        smbPut16(request, 0);
        smbPut32(request, 0);
        smbPut32(request, 0);
        bytes = pass;
        bytes += std::string(user) + '\0' + domain + '\0' + con->OSName + '\0' + con->LMType + '\0';
    }
    smbFinish(request, bytes);

    std::string response;
    // No minimum is needed: even the 10-word request has at least 55 bytes, and an answer with
    // three words and its byte count takes 41.
    int rc = smbExchange(con, request, 0, SMBsesssetupX, &response);
    if (rc != SMBLIBE_Success)
        return smbFail(rc);
    if (smbResponseFailed(response))
        return smbFail(SMBLIBE_Remote);
    const unsigned char *r = (const unsigned char *)response.data();
    // The action flags are the third word, at 33 + 2 * 2 = 37, so fewer words would put the read
    // outside the parameters.
    if (r[SMB_HDR_WCT] < 3)
        return smbFail(SMBLIBE_BAD);
    // A server that maps unknown users to guest "accepts" any password.
    if (smbGet16(r + 37) & 1)
        return smbFail(SMBLIBE_GuestOnly);
    // Stored only after every check has passed, so a refused or guest logon leaves the old id in
    // place.
    con->uid = (int)smbGet16(r + SMB_HDR_UID);
    smbErrno = SMBLIBE_Success;
    return 0;
}

int smbLogon(smbConnection *con, const char *user, const char *password, const char *domain, bool precomputed)
{
    return smbSessionSetup(con, user, password, domain, precomputed, 1);
}

// Uses the domain given to smbConnectServer. The password goes out in clear only if the server did
// not ask for encryption; otherwise smbSessionSetup still turns it into an LM response.
int smbLogonPlain(smbConnection *con, const char *user, const char *password)
{
    return smbSessionSetup(con, user, password, con->domain, false, 0);
}

void smbDisconnect(smbConnection *con)
{
    if (!con)
        return;
    // Closes the session first, while con still holds the pointer to it. No logoff request is
    // sent.
    rfcnbHangup(con->trans);
    delete con;
}
