// Client of the host's winbind daemon (interface version 4): one fixed-size
// request record out, one response record (and any extra data) back, over
// a local stream socket that stays open between requests. Used by the
// winbind helper programs; blocking, one exchange at a time.
#ifndef QUARN_HELPERS_WINBIND_WBCLIENT_H
#define QUARN_HELPERS_WINBIND_WBCLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum winbindCommand {
    WINBINDD_INTERFACE_VERSION = 0,
    WINBINDD_PAM_AUTH = 12,      // user name and password in clear
    WINBINDD_PAM_AUTH_CRAP = 13, // challenge and responses
    WINBINDD_DOMAIN_NAME = 27,
};

enum {
    WINBIND_INTERFACE_VERSION = 4,
    WINBIND_FIELD_LEN = 256, // every text field, its terminating zero included
    WINBIND_RESPONSE_LEN = 24,
};

// The request record, host byte order; every byte not filled is zero.
struct winbindRequest {
    uint32_t length;
    uint32_t cmd;
    uint32_t pid;
    union {
        struct {
            char user[WINBIND_FIELD_LEN];
            char pass[WINBIND_FIELD_LEN];
        } auth;
        struct {
            unsigned char chal[8];
            char user[WINBIND_FIELD_LEN];
            char domain[WINBIND_FIELD_LEN];
            unsigned char lm_resp[WINBIND_FIELD_LEN];
            uint16_t lm_resp_len;
            unsigned char nt_resp[WINBIND_FIELD_LEN];
            uint16_t nt_resp_len;
        } auth_crap;
    } data;
    char domain[WINBIND_FIELD_LEN]; // from WINBINDD_DOMAIN
};

// The response record; extra data the daemon sends after it is kept apart.
struct winbindResponse {
    uint32_t length; // of the whole reply; above the record's size when extra data follows
    uint32_t result;
    union {
        uint32_t interface_version;
        char domain_name[WINBIND_FIELD_LEN];
        struct {
            char pad[260];
            char error_string[WINBIND_FIELD_LEN];
        } auth;
        unsigned char bytes[1296];
    } data;
};

enum { WINBINDD_OK = 1 }; // response result of success

// Results of winbindRequestResponse.
enum winbindStatus {
    WINBIND_SUCCESS = 0,     // the daemon answered with success
    WINBIND_FAILURE = 1,     // it answered otherwise, or _NO_WINBINDD is set
    WINBIND_UNREACHABLE = 2, // no daemon, or the exchange broke
};

// Sends cmd with request (NULL: an empty one; length, command, process id
// and the WINBINDD_DOMAIN field are filled here) and reads the answer into
// response (NULL: read and dropped). extra, when given, receives the extra
// data that followed the record.
winbindStatus winbindRequestResponse(int cmd, winbindRequest *request, winbindResponse *response,
                                     std::vector<unsigned char> *extra = nullptr);

// Asks the daemon for its interface version, up to 10 times until it
// answers; true when it answered with ours.
bool winbindVersionOk(void);

// A text field of the daemon's, read within its 256 bytes whether or not
// the daemon terminated it; CR and LF become blanks, so that the text can
// go into an answer line.
std::string winbindText(const char *field);

// Copies text into a request field; false (field untouched) when it does
// not fit with its terminating zero.
bool winbindSetText(char *field, const char *text, size_t len);

#endif
