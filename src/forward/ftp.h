// The FTP gateway: one ftp:// fetch over the control connection the
// forwarder opened (login, walk to the path, then a file, a listing, a
// HEAD answer or a PUT upload), and the HTML pages its directory listings
// become (ftp_list.cc).
//
// Ownership: the FtpStateData lives until the control descriptor closes;
// its close handler closes the data descriptor and frees the state, whose
// free function unlocks the entry and drops the request link. The gateway
// reports to the forwarder only through fwdFail, fwdComplete, fwdUnregister
// and the close of the control descriptor, which is never parked for reuse.
#ifndef QUARN_FTP_H
#define QUARN_FTP_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct FwdState;
struct StoreEntry;
struct request_t;
struct wordlist;

// FtpStateData.flags bits.
#define FTP_FLAG_LISTING 0x1
#define FTP_FLAG_PASV_OK 0x2
#define FTP_FLAG_LOOSE_SPACING 0x4
#define FTP_FLAG_HEADER_CREDS 0x20
#define FTP_FLAG_REPLY_STARTED 0x40
#define FTP_FLAG_NLST_TRIED 0x80
#define FTP_FLAG_EMIT_BASE 0x100
#define FTP_FLAG_PATH_NO_SLASH 0x200
#define FTP_FLAG_AT_ROOT 0x400
#define FTP_FLAG_DOTDOT_CWD 0x800
#define FTP_FLAG_LISTING_STARTED 0x1000
#define FTP_FLAG_BINARY 0x2000
#define FTP_FLAG_ROOT_RETRY 0x4000
#define FTP_FLAG_UPLOAD 0x8000
#define FTP_FLAG_UNKNOWN_FORMAT 0x20000

// What the control connection waits for; indexes the reply-handler table.
enum FtpControlState {
    GREETING,
    SENT_USER,
    SENT_PASS,
    SENT_TYPE,
    SENT_MDTM,
    SENT_SIZE,
    SENT_PORT,
    SENT_PASV,
    SENT_CWD,
    SENT_LIST,
    SENT_NLST,
    SENT_REST,
    SENT_RETR,
    SENT_STOR,
    SENT_QUIT,
    DATA_READING,
    DATA_WRITING,
    SENT_MKD,
    FTP_STATE_MAX
};

// A received-bytes buffer with the function that frees its storage.
struct FtpBuffer {
    char *buf = nullptr;
    size_t size = 0;
    size_t offset = 0;
    void (*free_fn)(void *) = nullptr;
};

// Callback data of type FtpStateData (made by ftpStart, freed through the
// close of the control descriptor).
struct FtpStateData {
    StoreEntry *entry = nullptr;  // locked while the state lives
    request_t *request = nullptr; // linked
    std::string login_user;       // unescaped
    std::string login_pass;       // unescaped; never logged
    int pass_from_url = 0;
    std::string title_url;            // shown in listings and logs (no password)
    std::string base_url;             // BASE of listings (may hold the URL password)
    int state = GREETING;             // FtpControlState
    time_t remote_mtime = -1;         // from MDTM
    int64_t remote_size = -1;         // from SIZE
    wordlist *path_parts = nullptr;   // URL path components still to walk
    char *filepath = nullptr;         // what the next command names
    char *cwd_path = nullptr;         // the previous filepath after a successful step
    int64_t restart_offset = 0;       // offset to ask with REST
    int64_t resumed_offset = 0;       // offset the server accepted
    wordlist *banner_lines = nullptr; // server message lines shown above a listing
    char *saved_command = nullptr;    // the first failed command before a retry by another route
    char *saved_reply = nullptr;
    char *saved_filepath = nullptr;
    char xfer_type = 0; // 'A', 'I', 'D' from ";type=", 0 none
    struct {
        int fd = -1;
        FtpBuffer in;
        wordlist *lines = nullptr;  // the last reply but its last line
        char *sent_line = nullptr;  // the last command as written (with CRLF)
        char *reply_line = nullptr; // the last line of the last reply
        int code = 0;
        size_t checked = 0; // bytes of in known to hold no final reply line
    } ctrl;
    struct {
        int fd = -1; // connected or listening
        FtpBuffer in;
        char *peer_host = nullptr; // NULL while an active connection is not accepted
        unsigned short peer_port = 0;
    } data;
    unsigned int flags = 0; // FTP_FLAG_*
    FwdState *forwarder = nullptr;
    std::string path;             // the URL path without its ";type=" part
    int64_t stored_body = 0;      // file bytes appended, to check against SIZE
    bool mkd_sent = false;        // MKD was sent for the current filepath
    bool mkd_final = false;       // the upload is a directory (";type=d")
    int mdtm_code = 0;            // the reply code of the last MDTM
    bool bad_credentials = false; // the Authorization credentials hold a NUL
};

// Starts the gateway on fwd->server_fd (fwdDispatch calls it).
void ftpStart(FwdState *fwd);
// The request's URL with "/%2f" after the authority, NULL for other
// protocols (static buffer), for the error pages.
const char *ftpRootedUrl(request_t *request);

// ---- Listings (ftp_list.cc) ----

// One parsed listing line.
struct ftpListEntry {
    char type = 0; // 'd', 'l', '-' (or another file kind), 0 unknown (NLST name)
    int64_t size = 0;
    bool has_date = false;
    std::string date;
    std::string name;
    std::string showname;
    bool has_link = false;
    std::string link;
};

// Parses one listing line (flags: FTP_FLAG_NLST_TRIED, FTP_FLAG_LOOSE_SPACING);
// false when it names no entry.
bool ftpParseListLine(const char *line, unsigned int flags, ftpListEntry *out);
// The HTML of one listing line ("" for total-free entries "." and ".."),
// or of the parent-directory line for "<internal-dirup>".
std::string ftpListLineHtml(const char *line, FtpStateData *state);
// The fill after a name of length characters, for a column of width.
std::string ftpListFill(size_t length, int width);
// Turns the complete lines of state->data.in into HTML appended to the
// entry; keeps an incomplete last line (a full buffer is one line).
void ftpParseListing(FtpStateData *state);
void ftpListingHead(FtpStateData *state);
void ftpListingTail(FtpStateData *state);
// Shows the last listing line that came without a line end.
void ftpListingFlushRest(FtpStateData *state);
// Parses one control reply from len bytes of buf: its lines (the reply
// code's prefix removed), *codep the code and *used the bytes it took, or
// NULL while no final line has arrived. The caller frees the list.
wordlist *ftpParseControlReply(const char *buf, size_t len, int *codep, size_t *used, int telnet);
// Whether the len bytes of buf hold the final line of a reply (what
// ftpParseControlReply needs to return one), looking only at the lines from
// *checked on, which it moves past the complete lines it found not final.
// A reply that arrives a byte at a time is then parsed once, not at each
// read.
bool ftpControlReplyComplete(const char *buf, size_t len, size_t *checked);

#endif
