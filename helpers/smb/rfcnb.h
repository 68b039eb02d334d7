// NetBIOS session service over TCP, as far as the SMB client needs it:
// calling a server by its NetBIOS name (following a bounded number of
// retargets), and sending and receiving session messages made of chains of
// fragments. Everything blocks; every call is bounded by the layer's
// time-out when one is set. Failures leave a process-wide error code (and
// the system error number, when a system call failed) for the caller;
// nothing is printed here.
#ifndef QUARN_HELPERS_SMB_RFCNB_H
#define QUARN_HELPERS_SMB_RFCNB_H

#include <netinet/in.h>
#include <vector>

enum rfcnbErrorCode {
    RFCNBE_OK = 0,
    RFCNBE_NoSpace,
    RFCNBE_BadName,
    RFCNBE_BadRead,
    RFCNBE_BadWrite,
    RFCNBE_ProtErr,
    RFCNBE_ConGone,
    RFCNBE_BadHandle,
    RFCNBE_BadSocket,
    RFCNBE_ConnectFailed,
    RFCNBE_CallRejNLOCN,
    RFCNBE_CallRejNLFCN,
    RFCNBE_CallRejCNNP,
    RFCNBE_CallRejInfRes,
    RFCNBE_CallRejUnSpec,
    RFCNBE_BadParam,
    RFCNBE_Timeout,
};

// Session packet types.
enum {
    RFCNB_SESSION_MESSAGE = 0x00,
    RFCNB_SESSION_REQUEST = 0x81,
    RFCNB_POSITIVE_RESPONSE = 0x82,
    RFCNB_NEGATIVE_RESPONSE = 0x83,
    RFCNB_RETARGET_RESPONSE = 0x84,
    RFCNB_KEEP_ALIVE = 0x85,
};

enum {
    RFCNB_DEFAULT_PORT = 139,
    RFCNB_MAX_LENGTH = 131071, // 16 length bits and one in the flags
    RFCNB_MAX_RETARGETS = 8,   // two servers retargeting to each other must not loop us
};

// One piece of a message; a message is a chain. Owns its buffer.
struct rfcnbFragment {
    unsigned char *data; // NULL when len is 0
    int len;
    rfcnbFragment *next;
};

// A fragment of len bytes (0 allowed: no buffer); never fails.
rfcnbFragment *rfcnbAllocFragment(int len);
// Frees the whole chain; NULL is allowed.
void rfcnbFreeFragments(rfcnbFragment *chain);

struct rfcnbAddress {
    struct in_addr addr;
    int port;
};

struct rfcnbConnection {
    int fd = -1;
    int retargets = 0;               // retargets followed
    std::vector<rfcnbAddress> tried; // oldest first
};

// Calls calledName at calledAddress (or, when that is NULL or empty, at the
// address calledName resolves to) on port (0: 139). Names are sent as given,
// cut or blank-padded to 16 bytes. Returns an established session, or NULL
// with the last error set (a rejection gives the code its error byte names).
rfcnbConnection *rfcnbCall(const char *calledName, const char *callingName, const char *calledAddress, int port);

// Sends the first len bytes of chain as one session message. Returns len, or
// -1 with the last error set.
int rfcnbSend(rfcnbConnection *con, rfcnbFragment *chain, int len);

// Reads one session message, skipping keep-alives, into the fragments of
// chain; len is the caller's buffer size counting the 4-byte header (so at
// least 4). A message longer than the buffers is cut to them and the rest is
// read and dropped. Returns the bytes stored in chain, or -1.
int rfcnbRecv(rfcnbConnection *con, rfcnbFragment *chain, int len);

// Closes the session and frees con; NULL is allowed.
void rfcnbHangup(rfcnbConnection *con);

// The last error code, and its text with the saved system error appended as
// "\n\terrno:%s" when there is one. The text is in a static buffer.
int rfcnbLastError(void);
const char *rfcnbErrorText(void);
// The text of one code (any out-of-range code reads as a protocol error).
const char *rfcnbCodeText(int code);

// Bounds every later rfcnbCall, rfcnbSend and rfcnbRecv: each one fails with
// RFCNBE_Timeout once it has taken msec milliseconds. 0 (the start value)
// waits for ever. A signal that interrupts a wait also fails the call with
// RFCNBE_Timeout, so an alarm can cut an exchange short.
void rfcnbSetTimeout(int msec);

#endif
