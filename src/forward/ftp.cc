// The FTP gateway: logs in over the control connection the forwarder
// opened, walks to the URL's path and retrieves a file (MDTM, SIZE, REST
// for ranges), lists a directory (turned into HTML by ftp_list.cc),
// answers HEAD from the metadata or uploads a PUT body with STOR. The
// reply goes into the StoreEntry with a made-up HTTP header; failures
// become error pages naming the FTP command and reply that failed first.
//
// Not here: connecting and retrying (the forwarder). Data reads go
// through the delay pools of the entry's readers, as HTTP server reads do.
#include "ftp.h"

#include "HttpHdrRange.h"
#include "base64.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "delay_pools.h"
#include "debug.h"
#include "errorpage.h"
#include "event.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "mime.h"
#include "rfc1123.h"
#include "rfc1738.h"
#include "safe_inet_addr.h"
#include "stat_counters.h"
#include "store.h"
#include "store_pipe.h"
#include "counters.h"
#include "url.h"
#include "util.h"
#include "wordlist.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// The starting size only: ftpHandleControlReply doubles a full buffer that holds no complete reply
// yet, 4096 to 8192 to 16384 and so on, until it is full at FTP_CTRL_BUF_MAX, where the fetch
// fails instead.
#define FTP_CTRL_BUF_SZ 4096
// A control reply longer than this is no reply we can use.
#define FTP_CTRL_BUF_MAX 65536
// Data reads take up to 64 KB at once: a large file then costs a fraction
// of the reads and appends that 8 KB would.
#define FTP_DATA_BUF_SZ 65536
// Room for a whole command with its CRLF and the closing NUL, so "CWD " can carry a name of up to
// 1017 characters. vsnprintf cuts a longer command, which then lacks its CRLF, and ftpWriteCommand
// refuses it rather than send half a name.
#define FTP_CMD_SZ 1024
// Direct reads into the object's pages offer up to 256 KB at once.
#define FTP_DIRECT_READ_SZ 262144

CBDATA_TYPE(FtpStateData);

// One step of the dialogue, run for a complete reply whose code and text are in state->ctrl.
// ftpHandleControlReply picks the step by state->state. ftpAcceptDataConnection runs the same step
// again with the same reply once the data connection is there, so the handlers for LIST, RETR and
// STOR must bear being called twice.
typedef void FTPSM(FtpStateData *);

static void ftpReadWelcome(FtpStateData *);
static void ftpReadUser(FtpStateData *);
static void ftpReadPass(FtpStateData *);
static void ftpReadType(FtpStateData *);
static void ftpReadMdtm(FtpStateData *);
static void ftpReadSize(FtpStateData *);
static void ftpReadPort(FtpStateData *);
static void ftpReadPasv(FtpStateData *);
static void ftpReadCwd(FtpStateData *);
static void ftpReadList(FtpStateData *);
static void ftpReadRest(FtpStateData *);
static void ftpReadRetr(FtpStateData *);
static void ftpReadStor(FtpStateData *);
static void ftpQuitReplied(FtpStateData *);
static void ftpReadTransferDone(FtpStateData *);
static void ftpWriteTransferDone(FtpStateData *);
static void ftpReadMkdir(FtpStateData *);

// Indexed by FtpControlState.
// clang-format off
static FTPSM *const FTP_SM_FUNCS[FTP_STATE_MAX] = {
    ftpReadWelcome, ftpReadUser,  ftpReadPass,          ftpReadType,          ftpReadMdtm, ftpReadSize,
    ftpReadPort,    ftpReadPasv,  ftpReadCwd,           ftpReadList,          ftpReadList, ftpReadRest,
    ftpReadRetr,    ftpReadStor,  ftpQuitReplied,       ftpReadTransferDone,  ftpWriteTransferDone,
    ftpReadMkdir,
};
// clang-format on

static void ftpFail(FtpStateData *state);
static void ftpAbortWith(FtpStateData *state, int error_id);
static void ftpSendPasv(FtpStateData *state);
static void ftpSendPort(FtpStateData *state);
static void ftpSendCwd(FtpStateData *state);
static void ftpSendMdtm(FtpStateData *state);
static void ftpSendQuit(FtpStateData *state);
static void ftpTraverseDirectory(FtpStateData *state);
static void ftpFileTarget(FtpStateData *state);
static void ftpDirTarget(FtpStateData *state);
static void ftpRestOrList(FtpStateData *state);
static void ftpSendReply(FtpStateData *state);
static void ftpScheduleReadControlReply(FtpStateData *state, int buffered_ok);
static void ftpHandleControlReply(FtpStateData *state);
static void ftpDataRead(int fd, void *data);
static void ftpDataComplete(FtpStateData *state);
static void ftpAcceptDataConnection(int fd, void *data);
static void ftpDataWrite(int fd, void *data);

// ---- State --------------------------------------------------------------

static void ftpStateFree(void *data)
{
    FtpStateData *state = static_cast<FtpStateData *>(data);
    debug(9, 3, "ftpStateFree: %s\n", state->entry ? storeEntryLogUrl(state->entry) : "");
    // The entry's abort callback is the forwarder's, which may still be
    // retrying the fetch: it stays.
    if (state->entry)
        storeUnlockObject(state->entry);
    requestLinkDrop(state->request);
    wordlistFreeAll(&state->path_parts);
    wordlistFreeAll(&state->banner_lines);
    wordlistFreeAll(&state->ctrl.lines);
    xrelease(state->filepath);
    xrelease(state->cwd_path);
    xrelease(state->saved_command);
    xrelease(state->saved_reply);
    xrelease(state->saved_filepath);
    xrelease(state->ctrl.sent_line);
    xrelease(state->ctrl.reply_line);
    xrelease(state->data.peer_host);
    // The buffers are allocated at the end of ftpStart, so a fetch refused or challenged before
    // that gets here with both still null.
    if (state->ctrl.in.buf)
        state->ctrl.in.free_fn(state->ctrl.in.buf);
    if (state->data.in.buf)
        state->data.in.free_fn(state->data.in.buf);
    // The state was built with placement new in cbdata memory, so its destructor has to be called
    // by hand to release the std::string members. The memory itself is cbdata's to free.
    state->~FtpStateData();
}

// The old text is freed before the new one is copied, so text must not point into the field's own
// string. Null just clears the field.
static void ftpSetText(char **field, const char *text)
{
    xrelease(*field);
    *field = text ? xstrdup(text) : nullptr;
}

static bool ftpHasLineBreak(const char *s)
{
    return s && strpbrk(s, "\r\n") != nullptr;
}

static void ftpCloseData(FtpStateData *state)
{
    // A non-null peer_host is how the reply handlers tell a connected data socket from a listening
    // one, so it has to go together with the socket, even when the descriptor has already been
    // closed elsewhere.
    ftpSetText(&state->data.peer_host, nullptr);
    if (state->data.fd < 0)
        return;
    const int fd = state->data.fd;
    // Forgotten before the close, so that ftpDataClosed finds no match and nothing reached from
    // the close can use the old number.
    state->data.fd = -1;
    comm_close(fd);
}

static void ftpDataClosed(int fd, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    // Another data socket may have taken this one's place in the state, and its number must then
    // stay.
    if (state->data.fd == fd)
        state->data.fd = -1;
}

static void ftpSetDataFd(FtpStateData *state, int fd)
{
    state->data.fd = fd;
    comm_add_close_handler(fd, ftpDataClosed, state);
}

// The one place where the state is freed. Each path that ends the fetch closes the control
// descriptor and leaves the rest to this handler, so code that has closed it must return without
// touching the state again.
static void ftpCtrlClosed(int fd, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    debug(9, 4, "ftpCtrlClosed: FD %d\n", fd);
    // Cleared before the body read is aborted: ftpRequestBody returns at once when it sees no
    // control descriptor, so a callback made from the abort starts no new write.
    state->ctrl.fd = -1;
    if (state->flags & FTP_FLAG_UPLOAD)
        requestAbortBody(state->request); // no body read may land in our buffer once it is freed
    ftpCloseData(state);
    cbdataFree(state);
}

// ---- Replies made here ----------------------------------------------------

// A page stored as the entry's whole reply (upload answers, challenges),
// never kept in the cache; realm adds a Basic challenge. Frees err.
static void ftpStorePage(FtpStateData *state, ErrorState *err, const char *realm)
{
    StoreEntry *entry = state->entry;
    MemObject *mem = entry->mem_obj;
    // A page can only be the whole reply. Once bytes are stored, or the entry is no longer
    // pending, it would land in the middle of something else, so it is dropped and only err is
    // freed.
    if (entry->store_status != STORE_PENDING || mem->inmem_hi > 0) {
        errorStateDestroy(err);
        return;
    }
    storeLockObject(entry);
    // Readers are held back until the header, the body and the entry's flags agree, and the lock
    // keeps the entry in place while the release is requested.
    storeDelaySending(entry);
    HttpReply *rep = errorMakeReply(err);
    if (realm)
        httpHeaderAddAuthChallenge(&rep->header, "Basic", realm);
    httpReplyWriteToEntry(rep, entry);
    httpReplyAdopt(mem->reply, rep);
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    storeResumeSending(entry);
    storeReleaseRequest(entry);
    storeUnlockObject(entry);
    errorStateDestroy(err);
}

// The realm of the login challenge; "" when the user cannot be shown.
static std::string ftpRealm(FtpStateData *state)
{
    const std::string &user = state->login_user;
    // The length is passed because the set contains a NUL, at which a plain literal would end. A
    // user name with a line break cannot go into a header line, so the caller then sends the 401
    // without a challenge.
    if (user.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return "";
    // The realm is sent as a quoted string, so quotes and backslashes get a backslash in front:
    // the user a"b on port 2121 gives ftp a\"b port 2121. The port is named only when it is not
    // 21.
    std::string quoted;
    for (char c : user) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    char buf[8192];
    if (state->request->port != 21)
        snprintf(buf, sizeof(buf), "ftp %s port %d", quoted.c_str(), state->request->port);
    else
        snprintf(buf, sizeof(buf), "ftp %s", quoted.c_str());
    return buf;
}

// A login the client must supply: 401 with a challenge it can answer.
static void ftpAnswerUnauthorized(FtpStateData *state, int kind)
{
    ErrorState *err = errorStateCreate(kind, HTTP_UNAUTHORIZED);
    err->request = requestLinkAdd(state->request);
    // ERR_CACHE_ACCESS_DENIED comes from ftpStart before a command has been sent, when sent_line
    // is still null and there is nothing to quote. The other kind follows a refused login, where
    // sent_line is set and a PASS line must be masked before it reaches the page.
    if (kind != ERR_CACHE_ACCESS_DENIED) {
        err->ftp.request =
            xstrdup(strncmp(state->ctrl.sent_line, "PASS", 4) == 0 ? "PASS <yourpassword>" : state->ctrl.sent_line);
        err->ftp.reply = xstrdup(state->ctrl.reply_line ? state->ctrl.reply_line : "");
        wordlistMoveAppend(&err->ftp.server_msg, &state->ctrl.lines);
    }
    const std::string realm = ftpRealm(state);
    ftpStorePage(state, err, realm.empty() ? nullptr : realm.c_str());
}

// The fetch ends with this page before any command: nothing is written.
static void ftpRefuse(FtpStateData *state, int kind, http_status status)
{
    ErrorState *err = errorStateCreate(kind, status);
    err->request = requestLinkAdd(state->request);
    if (state->forwarder) {
        // A new attempt would build the same command from the same URL and be refused again, so
        // the forwarder is told not to try.
        state->forwarder->flags.no_retry = 1;
        fwdFail(state->forwarder, err);
    } else {
        errorStateDestroy(err);
    }
    // The close leads to ftpCtrlClosed, which frees the state. Callers have to return straight
    // away.
    comm_close(state->ctrl.fd);
}

// ---- Control channel ------------------------------------------------------

static void ftpWriteCommandCallback(int fd, char *, size_t size, int status, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    debug(9, 7, "ftpWriteCommandCallback: wrote %d bytes\n", (int)size);
    if (size > 0) {
        fwdCountServerBytes(fd, FD_WRITE, PROTO_FTP, size);
    }
    // The descriptor is already closing and ftpCtrlClosed cleans up, so no second abort is started
    // here. A successful write needs no action either, because ftpWriteCommand has already
    // arranged to read the reply.
    if (status == COMM_CLOSING_DOWN)
        return;
    if (status != COMM_SUCCESS) {
        debug(9, 1, "ftpWriteCommandCallback: FD %d: %s\n", fd, xerrnoText());
        ftpAbortWith(state, ERR_WRITE_ERROR);
    }
}

// Writes one command (text ends in CRLF) and waits for its reply. A
// command whose argument holds a line break is never written.
static bool ftpWriteCommand(FtpStateData *state, int next_state, const char *text)
{
    const size_t len = strlen(text);
    // The first line break must be the CRLF at the very end. For "CWD a\r\nDELE b\r\n" the first
    // break is at offset 5 while the last two bytes start at 13, so it is refused and the server
    // does not see a second command. A command that lost its CRLF to truncation fails the same
    // test.
    if (len < 2 || strpbrk(text, "\r\n") != text + len - 2) {
        debug(9, 1, "ftpWriteCommand: refusing a command with a line break for %s\n", storeEntryLogUrl(state->entry));
        ftpRefuse(state, ERR_INVALID_URL, HTTP_BAD_REQUEST);
        return false;
    }
    state->state = next_state;
    if (strncmp(text, "PASS", 4) == 0)
        debug(9, 5, "ftpWriteCommand: PASS <yourpassword>\n");
    else
        debug(9, 5, "ftpWriteCommand: %s\n", text);
    ftpSetText(&state->ctrl.sent_line, text);
    // Cleared so that an error raised before the new reply arrives does not quote the answer to
    // the previous command next to this one.
    ftpSetText(&state->ctrl.reply_line, nullptr);
    MemBuf mb;
    memBufInitDefault(&mb);
    // In the Telnet protocol under the control connection a byte of 0xFF starts a Telnet command,
    // so a literal one in a file name is sent twice. ftpParseControlReply undoes the same doubling
    // in replies, and both depend on the same setting.
    for (size_t i = 0; i < len; i++) {
        memBufAppendBytes(&mb, text + i, 1);
        if (Config.ftp_telnet_protocol && (unsigned char)text[i] == 0xFF)
            memBufAppendBytes(&mb, text + i, 1);
    }
    comm_send_membuf(state->ctrl.fd, &mb, ftpWriteCommandCallback, state);
    ftpScheduleReadControlReply(state, 0);
    return true;
}

static bool ftpWriteCommandf(FtpStateData *state, int next_state, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static bool ftpWriteCommandf(FtpStateData *state, int next_state, const char *fmt, ...)
{
    char cbuf[FTP_CMD_SZ];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cbuf, sizeof(cbuf), fmt, ap);
    va_end(ap);
    return ftpWriteCommand(state, next_state, cbuf);
}

static void ftpTimeout(int fd, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    debug(9, 4, "ftpTimeout: FD %d: '%s'\n", fd, storeEntryLogUrl(state->entry));
    // This is the data socket's own timer, set by ftpSendPasv. When it runs out the passive route
    // is the suspect, so the forwarder may try again, and with pasv_failed set the next ftpStart
    // goes straight to PORT. A timeout of the control connection in the same state does not count
    // against passive mode.
    if (state->state == SENT_PASV && fd == state->data.fd && state->forwarder) {
        state->forwarder->flags.no_retry = 0;
        state->forwarder->flags.pasv_failed = 1;
        debug(9, 1, "ftpTimeout: timeout in SENT_PASV state\n");
    }
    ftpAbortWith(state, ERR_READ_TIMEOUT);
}

static void ftpReadControlReply(int fd, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    StoreEntry *entry = state->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    FtpBuffer &in = state->ctrl.in;
    // Holds because ftpHandleControlReply either removes a complete reply or enlarges a full
    // buffer before it waits again. A read of zero bytes would otherwise look like the server
    // closing.
    assert(in.offset < in.size);
    errno = 0;
    const int len = fd_table[fd].read_method(fd, in.buf + in.offset, in.size - in.offset);
    statCounter.syscalls.sock.reads++;
    if (len > 0) {
        fwdCountServerBytes(fd, FD_READ, PROTO_FTP, len);
    }
    debug(9, 5, "ftpReadControlReply: FD %d, Read %d bytes\n", fd, len);
    if (len < 0) {
        // Nothing was lost: the bytes of a partial reply stay in the buffer and the read is simply
        // waited for again.
        if (commErrnoIsTransient(errno)) {
            ftpScheduleReadControlReply(state, 0);
            return;
        }
        debug(9, 1, "ftpReadControlReply: read error: %s\n", xerrnoText());
        ftpAbortWith(state, ERR_READ_ERROR);
        return;
    }
    if (len == 0) {
        // A close by the server is a failure only while the entry is still waiting for data. After
        // the object is complete, for instance when the server answers QUIT by hanging up, there
        // is only the descriptor left to close.
        if (entry->store_status == STORE_PENDING)
            ftpAbortWith(state, ERR_FTP_FAILURE);
        else
            comm_close(fd);
        return;
    }
    in.offset += (size_t)len;
    ftpHandleControlReply(state);
}

static void ftpScheduleReadControlReply(FtpStateData *state, int buffered_ok)
{
    // One read can bring two replies, such as "150 ...\r\n226 ...\r\n". The second is then already
    // in the buffer and the socket may not become readable again, so callers expecting a further
    // reply pass buffered_ok. ftpHandleControlReply passes 0 for a partial reply, since trying the
    // same bytes again would recurse without end.
    if (buffered_ok && state->ctrl.in.offset > 0) {
        ftpHandleControlReply(state);
        return;
    }
    commSetSelect(state->ctrl.fd, COMM_WANT_READ, ftpReadControlReply, state, 0);
    // From here the control connection is the one being waited for, so the data socket's timer is
    // taken off. A caller that wants one on the data socket has to set it after this call.
    if (state->data.fd > -1)
        commSetTimeout(state->data.fd, -1, nullptr, nullptr);
    commSetTimeout(state->ctrl.fd, Config.read_timeout, ftpTimeout, state);
}

// Cuts one reply from the front of buf and returns its lines without their codes, the last one
// included, or null while the final line is still missing. For "226-Done\r\n226 Bye\r\n" the list
// is "Done", "Bye", *codep is 226 and *used is 19. The caller owns the list, and *used says how
// many bytes to drop, so a following reply stays in the buffer.
wordlist *ftpParseControlReply(const char *buf, size_t len, int *codep, size_t *used, int telnet)
{
    // Text after the last line end is an unfinished line and is left out, or a final line cut
    // short by the read could be taken for a whole one.
    size_t end = len;
    while (end > 0 && buf[end - 1] != '\r' && buf[end - 1] != '\n')
        end--;
    if (end == 0)
        return nullptr;
    wordlist *head = nullptr;
    bool complete = false;
    size_t pos = 0;
    while (pos < end && !complete) {
        while (pos < end && (buf[pos] == '\r' || buf[pos] == '\n'))
            pos++;
        if (pos >= end)
            break;
        size_t stop = pos;
        while (stop < end && buf[stop] != '\r' && buf[stop] != '\n')
            stop++;
        std::string line(buf + pos, stop - pos);
        pos = stop;
        // The final line has a space after the code, where the lines before it have a hyphen or no
        // code at all. Only this line sets *codep and stops the loop.
        if (line.size() >= 4 && isdigit((unsigned char)line[0]) && line[3] == ' ') {
            complete = true;
            *codep = atoi(line.c_str());
        }
        // Lines in the middle that carry no code are kept whole. Only a code followed by a hyphen
        // or a space is cut off.
        if (line.size() >= 4 && isdigit((unsigned char)line[0]) && (line[3] == '-' || line[3] == ' '))
            line.erase(0, 4);
        if (telnet) {
            std::string undoubled;
            for (size_t i = 0; i < line.size(); i++) {
                undoubled += line[i];
                if ((unsigned char)line[i] == 0xFF && i + 1 < line.size() && (unsigned char)line[i + 1] == 0xFF)
                    i++;
            }
            line.swap(undoubled);
        }
        line.resize(strlen(line.c_str()));
        wordlistAppend(&head, line.c_str());
    }
    if (!complete) {
        wordlistFreeAll(&head);
        return nullptr;
    }
    // The line end of the final line is part of the reply.
    if (pos < end && buf[pos] == '\r')
        pos++;
    // If the read ended between CR and LF, the LF arrives later and stands at the front of the
    // next reply, where the loop above skips leading line ends.
    if (pos < end && buf[pos] == '\n')
        pos++;
    *used = pos;
    return head;
}

// Tells whether a final line has arrived, without copying anything. *checked remembers where the
// first unfinished line starts: after "226-Done\r\n226 By" it is 10, and the next call goes on
// from there, so a long reply arriving in pieces is not scanned from its start each time. The test
// for a final line has to match the one in ftpParseControlReply.
bool ftpControlReplyComplete(const char *buf, size_t len, size_t *checked)
{
    size_t pos = *checked;
    for (;;) {
        while (pos < len && (buf[pos] == '\r' || buf[pos] == '\n'))
            pos++;
        size_t stop = pos;
        while (stop < len && buf[stop] != '\r' && buf[stop] != '\n')
            stop++;
        if (stop == len) {
            *checked = pos;
            return false;
        }
        if (stop - pos >= 4 && isdigit((unsigned char)buf[pos]) && buf[pos + 3] == ' ')
            return true;
        pos = stop;
    }
}

static void ftpHandleControlReply(FtpStateData *state)
{
    FtpBuffer &in = state->ctrl.in;
    wordlistFreeAll(&state->ctrl.lines);
    int code = 0;
    size_t used = 0;
    wordlist *lines = nullptr;
    if (ftpControlReplyComplete(in.buf, in.offset, &state->ctrl.checked))
        lines = ftpParseControlReply(in.buf, in.offset, &code, &used, Config.ftp_telnet_protocol);
    if (lines == nullptr) {
        // A full buffer without a complete reply is doubled, and the offset and the checked
        // position stay valid because the bytes are copied to the same places. At FTP_CTRL_BUF_MAX
        // the server is given up on, which bounds the memory one reply can take.
        if (in.offset == in.size) {
            if (in.size >= FTP_CTRL_BUF_MAX) {
                debug(9, 1, "ftpHandleControlReply: reply too long from %s\n", storeEntryLogUrl(state->entry));
                ftpAbortWith(state, ERR_FTP_FAILURE);
                return;
            }
            FREE *free_fn;
            char *bigger = static_cast<char *>(memAllocBuf(in.size * 2, &free_fn));
            memcpy(bigger, in.buf, in.offset);
            in.free_fn(in.buf);
            in.buf = bigger;
            in.size *= 2;
            in.free_fn = free_fn;
        }
        ftpScheduleReadControlReply(state, 0);
        return;
    }
    // Bytes behind the reply belong to the next one and move to the front. The checked position
    // refers to the old layout and has to restart at 0.
    memmove(in.buf, in.buf + used, in.offset - used);
    in.offset -= used;
    state->ctrl.checked = 0;
    // The last line becomes reply_line, the others the reply's message.
    wordlist **last = &lines;
    while ((*last)->next)
        last = &(*last)->next;
    ftpSetText(&state->ctrl.reply_line, (*last)->key);
    wordlistFreeAll(last);
    state->ctrl.lines = lines;
    state->ctrl.code = code;
    // Messages pile up here from the greeting on, until a successful CWD replaces them with its
    // own.
    wordlistAppendCopies(&state->banner_lines, state->ctrl.lines);
    debug(9, 8, "ftpHandleControlReply: state=%d, code=%d\n", state->state, code);
    // Must stay the last statement: the handler may close the control connection, and with it free
    // the state.
    FTP_SM_FUNCS[state->state](state);
}

// ---- Login -----------------------------------------------------------------

// Splits "user:password" (unescaped when asked); a ':' marks a password.
static void ftpSplitLogin(const char *login, bool unescape, std::string *user, std::string *pass, bool *has_pass)
{
    // The split comes before the decoding, so an escaped colon stays in the name: "a%3Ab:c" gives
    // the user "a:b" and the password "c". Text from the Authorization header is not URL-escaped,
    // so the caller passes unescape as false and a "%" there stays as it is.
    const char *colon = strchr(login, ':');
    std::string u = colon ? std::string(login, (size_t)(colon - login)) : std::string(login);
    std::string p = colon ? std::string(colon + 1) : std::string();
    if (u.size() > 4095)
        u.resize(4095);
    if (p.size() > 4095)
        p.resize(4095);
    if (unescape) {
        rfc1738Decode(u.data());
        // Decoding shortens the text in place, so the string is cut to the new end. A decoded NUL
        // ends it as well.
        u.resize(strlen(u.c_str()));
        rfc1738Decode(p.data());
        p.resize(strlen(p.c_str()));
    }
    *user = u;
    *pass = p;
    *has_pass = colon != nullptr;
}

// Whether the decoded Basic credentials hold a NUL, which the decoded
// text would silently end at.
static bool ftpCredentialsHoldNul(const HttpHeader *hdr)
{
    const char *field = httpHeaderStrValue(hdr, HDR_AUTHORIZATION);
    // The scheme name is compared without regard to case. A missing header, another scheme or text
    // that does not decode counts as holding no NUL.
    if (!field || strncasecmp(field, "Basic", 5) != 0)
        return false;
    field += 5;
    while (*field == ' ' || *field == '\t')
        field++;
    size_t len = 0;
    char *decoded = base64DecodeNew(field, &len);
    const bool nul = decoded && memchr(decoded, '\0', len) != nullptr;
    xrelease(decoded);
    return nul;
}

// Settles user and password, and returns false when the client must be asked. An empty login
// becomes "anonymous" with the configured password, "joe:pw" and even "joe:" are taken from the
// URL as they are, and "joe" alone needs a password from the Authorization header. ftpStart
// answers false with a 401.
static bool ftpLoginReady(FtpStateData *state)
{
    std::string user, pass;
    bool has_pass;
    ftpSplitLogin(state->request->login, true, &user, &pass, &has_pass);
    if (user.empty())
        user = "anonymous";
    if (user == "anonymous" && pass.empty())
        pass = Config.ftp_user ? Config.ftp_user : "";
    state->login_user = user;
    state->login_pass = pass;
    // Records whether the URL itself carried the password. has_pass is reused for the header's
    // credentials below, and only a password from the URL may be repeated in base_url.
    state->pass_from_url = has_pass;
    if (has_pass || !pass.empty())
        return true;
    const char *creds = httpHeaderAuthCredentials(&state->request->header, HDR_AUTHORIZATION, "Basic");
    if (creds == nullptr)
        return false;
    state->flags |= FTP_FLAG_HEADER_CREDS;
    if (ftpCredentialsHoldNul(&state->request->header))
        state->bad_credentials = true;
    std::string huser, hpass;
    ftpSplitLogin(creds, false, &huser, &hpass, &has_pass);
    // The header's password is used only for the user the URL names. Credentials for somebody else
    // are as good as none, and the client is challenged for the right user.
    if (huser != user)
        return false;
    state->login_pass = hpass;
    return true;
}

// ---- Path ----------------------------------------------------------------------

static std::string ftpUrlPath(const request_t *request)
{
    return strLen(request->urlpath) ? strBuf(request->urlpath) : "";
}

// Takes a trailing ";type=" off the path and sets the flags that later choose between file and
// listing. "/pub/a.txt;type=i" leaves "/pub/a.txt" with xfer_type 'I'. "/pub/" is a listing, while
// "/pub" is tried as a file first and marked FTP_FLAG_PATH_NO_SLASH in case it turns out to be a
// directory. An empty ";type=" gives a NUL type, which counts as none.
static void ftpClassifyPath(FtpStateData *state, std::string *path)
{
    const size_t semi = path->rfind(';');
    if (semi != std::string::npos && strncasecmp(path->c_str() + semi + 1, "type=", 5) == 0) {
        state->xfer_type = (char)toupper((unsigned char)(*path)[semi + 6]);
        path->resize(semi);
    }
    if (path->empty())
        state->flags |= FTP_FLAG_LISTING | FTP_FLAG_AT_ROOT | FTP_FLAG_EMIT_BASE;
    else if (*path == "/%2f/" || *path == "/%2F/")
        state->flags |= FTP_FLAG_LISTING | FTP_FLAG_AT_ROOT;
    else if (path->back() == '/') {
        state->flags |= FTP_FLAG_LISTING;
        if (*path == "/")
            state->flags |= FTP_FLAG_AT_ROOT;
    } else
        state->flags |= FTP_FLAG_PATH_NO_SLASH;
}

static std::string ftpUnescape(const std::string &s)
{
    std::string copy = s;
    // Decoding happens in place and the string is cut to its new length, so the result also ends
    // at a decoded "%00".
    rfc1738Decode(copy.data());
    copy.resize(strlen(copy.c_str()));
    return copy;
}

// Whether every command argument the URL or the credentials give is free
// of line breaks.
static bool ftpArgumentsSafe(FtpStateData *state, const std::string &path)
{
    if (state->bad_credentials)
        return false;
    if (ftpHasLineBreak(state->login_user.c_str()) || ftpHasLineBreak(state->login_pass.c_str()))
        return false;
    // The path is tested after decoding, because "%0d%0a" only then becomes the line break that
    // would split a command.
    return !ftpHasLineBreak(ftpUnescape(path).c_str());
}

static void ftpBuildTitleUrl(FtpStateData *state, const std::string &path)
{
    const request_t *request = state->request;
    std::string user_part, base_user;
    if (state->login_user != "anonymous") {
        user_part = state->login_user + "@";
        base_user = rfc1738EncodeReserved(state->login_user.c_str());
        if (state->pass_from_url) {
            base_user += ":";
            base_user += rfc1738EncodeReserved(state->login_pass.c_str());
        }
        base_user += "@";
    }
    std::string hostport = request->host;
    if (request->port != 21) {
        hostport += ":";
        hostport += std::to_string(request->port);
    }
    state->title_url = "ftp://" + user_part + hostport + path;
    state->base_url = "ftp://" + base_user + hostport + path + "/";
}

// ---- Reply handlers -------------------------------------------------------------

static void ftpSendUser(FtpStateData *state)
{
    ftpWriteCommandf(state, SENT_USER, "USER %s\r\n", state->login_user.c_str());
}

static void ftpReadWelcome(FtpStateData *state)
{
    debug(9, 3, "ftpReadWelcome\n");
    // Once the server has answered, later failures are its own and a new connection would meet
    // them again. The passive-mode failures set no_retry back to 0, because there the next attempt
    // does something different.
    if (state->forwarder)
        state->forwarder->flags.no_retry = 1;
    const int code = state->ctrl.code;
    if (code == 220) {
        if (state->ctrl.lines && strstr(state->ctrl.lines->key, "NetWare"))
            state->flags |= FTP_FLAG_LOOSE_SPACING;
        ftpSendUser(state);
    } else if (code == 120) {
        debug(9, 3, "FTP server is busy: %s\n", state->ctrl.lines ? state->ctrl.lines->key : state->ctrl.reply_line);
        // The server says when it is ready: wait for its 220.
        ftpScheduleReadControlReply(state, 1);
    } else {
        ftpFail(state);
    }
}

static void ftpSendType(FtpStateData *state)
{
    char mode;
    switch (state->xfer_type) {
    case 'A':
    case 'I':
        mode = state->xfer_type;
        break;
    case 'D':
        mode = 'A';
        break;
    default:
        if (state->flags & FTP_FLAG_LISTING) {
            mode = 'A';
        } else {
            const std::string path = ftpUnescape(state->path);
            const size_t slash = path.rfind('/');
            mode = mimeLookupTransferMode(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
        }
        break;
    }
    // In text mode line ends are converted on the way, so the size on the server would not match
    // the bytes received. The flag therefore decides whether SIZE is asked for and whether a range
    // may be resumed.
    if (mode == 'I')
        state->flags |= FTP_FLAG_BINARY;
    else
        state->flags &= ~FTP_FLAG_BINARY;
    ftpWriteCommandf(state, SENT_TYPE, "TYPE %c\r\n", mode);
}

static void ftpReadUser(FtpStateData *state)
{
    debug(9, 3, "ftpReadUser\n");
    if (state->ctrl.code == 230) {
        // The server wants no password. ftpReadPass sees the same 230 and goes on as if PASS had
        // been accepted.
        ftpReadPass(state);
    } else if (state->ctrl.code == 331) {
        ftpWriteCommandf(state, SENT_PASS, "PASS %s\r\n", state->login_pass.c_str());
    } else {
        ftpFail(state);
    }
}

static void ftpReadPass(FtpStateData *state)
{
    debug(9, 3, "ftpReadPass\n");
    if (state->ctrl.code == 230)
        ftpSendType(state);
    else
        ftpFail(state);
}

static void ftpReadType(FtpStateData *state)
{
    debug(9, 3, "ftpReadType\n");
    if (state->ctrl.code != 200) {
        ftpFail(state);
        return;
    }
    // The path is split at "/" before each part is decoded, so an escaped slash stays inside its
    // part: "/%2Fetc/motd" gives "/etc" and "motd". Empty parts from doubled or trailing slashes
    // are dropped, as CWD with an empty name makes no sense. If no part is left, the login
    // directory itself is the target.
    std::string rest = state->path;
    if (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string::npos)
            slash = rest.size();
        const std::string part = ftpUnescape(rest.substr(pos, slash - pos));
        if (!part.empty())
            wordlistAppend(&state->path_parts, part.c_str());
        pos = slash + 1;
    }
    if (state->path_parts)
        ftpTraverseDirectory(state);
    else
        ftpDirTarget(state);
}

// Moves one component along the path, and is called again after each CWD that worked. For
// "/pub/a/x" that means CWD pub, CWD a, and then x as a file. For "/pub/a/" both parts are
// entered, and the next call finds no parts left and lists the directory with filepath null.
// cwd_path takes over the string of the directory just entered.
static void ftpTraverseDirectory(FtpStateData *state)
{
    debug(9, 4, "ftpTraverseDirectory %s\n", state->filepath ? state->filepath : "<NULL>");
    xrelease(state->cwd_path);
    state->cwd_path = state->filepath;
    state->filepath = nullptr;
    state->mkd_sent = false;
    if (state->path_parts == nullptr) {
        debug(9, 3, "the final component was a directory\n");
        ftpDirTarget(state);
        return;
    }
    wordlist *w = state->path_parts;
    state->path_parts = w->next;
    state->filepath = xstrdup(w->key);
    w->next = nullptr;
    wordlistFreeAll(&w);
    // A part with others behind it has to be a directory, and so has the last one of a listing.
    // Only the last part of a path without a closing slash is tried as a file.
    if (state->path_parts || (state->flags & FTP_FLAG_LISTING)) {
        ftpSendCwd(state);
    } else {
        debug(9, 3, "final component is probably a file\n");
        ftpFileTarget(state);
    }
}

static void ftpSendCwd(FtpStateData *state)
{
    const char *path = state->filepath;
    if (strcmp(path, "..") == 0 || strcmp(path, "/") == 0)
        state->flags |= FTP_FLAG_DOTDOT_CWD;
    else
        state->flags &= ~FTP_FLAG_DOTDOT_CWD;
    ftpWriteCommandf(state, SENT_CWD, "CWD %s\r\n", path);
}

static void ftpSendMkdir(FtpStateData *state)
{
    state->mkd_sent = true;
    ftpWriteCommandf(state, SENT_MKD, "MKD %s\r\n", state->filepath);
}

// A later command has worked, so the failure saved by ftpSaveAndRetry no longer explains anything.
// The next failure will be reported under its own command and reply.
static void ftpForgetSaved(FtpStateData *state)
{
    ftpSetText(&state->saved_command, nullptr);
    ftpSetText(&state->saved_reply, nullptr);
}

static void ftpReadCwd(FtpStateData *state)
{
    debug(9, 3, "ftpReadCwd\n");
    const int code = state->ctrl.code;
    if (code >= 200 && code < 300) {
        ftpForgetSaved(state);
        // The messages now are those of the directory just entered. Keeping the older ones would
        // mix the login banner and the parents' messages into its text.
        wordlistFreeAll(&state->banner_lines);
        wordlistAppendCopies(&state->banner_lines, state->ctrl.lines);
        ftpTraverseDirectory(state);
    } else if (state->flags & FTP_FLAG_UPLOAD) {
        // One MKD per directory: a CWD that fails after it ends the upload.
        if (state->mkd_sent)
            ftpSendReply(state);
        else
            ftpSendMkdir(state);
    } else {
        ftpFail(state);
    }
}

static void ftpReadMkdir(FtpStateData *state)
{
    debug(9, 3, "ftpReadMkdir: path %s, code %d\n", state->filepath ? state->filepath : "", state->ctrl.code);
    // A directory made on the way to the upload's target is entered by repeating the CWD with the
    // same filepath. For the directory that is itself the target (mkd_final), 257 is the result,
    // and ftpSendReply turns it into a success page. Other codes become an error page.
    if (state->ctrl.code == 257 && !state->mkd_final)
        ftpSendCwd(state);
    else
        ftpSendReply(state);
}

static void ftpFileTarget(FtpStateData *state)
{
    assert(state->filepath && *state->filepath);
    state->flags &= ~FTP_FLAG_LISTING;
    ftpSendMdtm(state);
}

// Reached when the walk ends in a directory. For "/pub" this happens after RETR pub failed and CWD
// pub worked: the listing flag, cleared by ftpFileTarget, is set again and the title gets the
// slash the URL lacked.
static void ftpDirTarget(FtpStateData *state)
{
    if (state->flags & FTP_FLAG_PATH_NO_SLASH) {
        debug(9, 3, "Directory path did not end in /\n");
        state->title_url += "/";
        state->flags |= FTP_FLAG_LISTING;
    }
    ftpSendPasv(state);
}

static void ftpSendMdtm(FtpStateData *state)
{
    ftpWriteCommandf(state, SENT_MDTM, "MDTM %s\r\n", state->filepath);
}

static void ftpReadMdtm(FtpStateData *state)
{
    debug(9, 3, "ftpReadMdtm\n");
    // A failed MDTM does not end the fetch, since a server need not support it. The code is kept
    // because ftpSendPasv reads a 550 on a HEAD as a sign that there is no such file.
    state->mdtm_code = state->ctrl.code;
    if (state->ctrl.code == 213) {
        // A time above 0 also proves that the file exists: ftpFail then stops looking for the name
        // elsewhere, and an upload is reported as a modification rather than a creation.
        state->remote_mtime = iso3307Parse(state->ctrl.reply_line);
        ftpForgetSaved(state);
    }
    if (state->flags & FTP_FLAG_BINARY) {
        ftpWriteCommandf(state, SENT_SIZE, "SIZE %s\r\n", state->filepath);
    } else {
        ftpSendPasv(state);
    }
}

// A plain decimal number below 2^63, else -1.
static int64_t ftpParseSize(const char *text)
{
    if (!text || !isdigit((unsigned char)*text))
        return -1;
    int64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (!isdigit((unsigned char)*p))
            return -1;
        const int d = *p - '0';
        // Tests before multiplying, so v * 10 + d cannot overflow. With v at 922337203685477580 a
        // digit 7 still fits, giving 2^63 - 1, while with 8 the limit drops to 922337203685477579
        // and the text is rejected.
        if (v > (INT64_MAX - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    return v;
}

static void ftpReadSize(FtpStateData *state)
{
    debug(9, 3, "ftpReadSize\n");
    if (state->ctrl.code == 213) {
        ftpForgetSaved(state);
        state->remote_size = ftpParseSize(state->ctrl.reply_line);
        // A reported size of 0 is taken as unknown. No length is announced, no range is resumed
        // and the byte count is not checked at the end, so a file that does have content still
        // gets through.
        if (state->remote_size == 0) {
            debug(9, 2, "ftpReadSize: SIZE reported %s on %s\n", state->ctrl.reply_line, state->title_url.c_str());
            state->remote_size = -1;
        }
    }
    ftpSendPasv(state);
}

// ---- Data connections ------------------------------------------------------------

static bool ftpLocalAddress(int fd, struct sockaddr_in *addr)
{
    socklen_t len = sizeof(*addr);
    memset(addr, 0, sizeof(*addr));
    return getsockname(fd, reinterpret_cast<struct sockaddr *>(addr), &len) == 0;
}

static void ftpReplyHead(FtpStateData *state);
static void ftpSaveAndRetry(FtpStateData *state, void (*next)(FtpStateData *));

static void ftpSendPasv(FtpStateData *state)
{
    // A HEAD needs no data connection and ends here: what MDTM and SIZE told goes into the header.
    // Both the file and the directory route pass through this method, so it serves for both.
    if (state->request->method == METHOD_HEAD) {
        // A name the server knows no file by: a directory, or nothing, as
        // the RETR of a GET would have found out.
        if (!(state->flags & FTP_FLAG_LISTING) && state->mdtm_code == 550 && state->remote_size < 0) {
            // The first miss tries the name as a directory, as ftpReadRetr does for a GET. With
            // FTP_FLAG_ROOT_RETRY set the other routes have been used up, and the error page is
            // due.
            if (state->flags & FTP_FLAG_ROOT_RETRY)
                ftpAbortWith(state, 0);
            else
                ftpSaveAndRetry(state, ftpSendCwd);
            return;
        }
        ftpReplyHead(state);
        storeSetTimesFromReply(state->entry);
        if (!EBIT_TEST(state->entry->flags, ENTRY_ABORTED) && state->forwarder)
            fwdComplete(state->forwarder);
        ftpSendQuit(state);
        return;
    }
    // A retry on another route comes back here with the data socket of the failed attempt still
    // open.
    ftpCloseData(state);
    if (!(state->flags & FTP_FLAG_PASV_OK)) {
        ftpSendPort(state);
        return;
    }
    struct sockaddr_in addr;
    if (!ftpLocalAddress(state->ctrl.fd, &addr)) {
        debug(9, 0, "ftpSendPasv: getsockname(%d,..): %s\n", state->ctrl.fd, xerrnoText());
        ftpFail(state);
        return;
    }
    const int fd =
        comm_open(SOCK_STREAM, IPPROTO_TCP, addr.sin_addr, 0, COMM_OPEN_NONBLOCK, 0, storeEntryLogUrl(state->entry));
    debug(9, 3, "ftpSendPasv: Unconnected data socket created on FD %d\n", fd);
    if (fd < 0) {
        ftpFail(state);
        return;
    }
    ftpSetDataFd(state, fd);
    // The order matters: ftpWriteCommand schedules the control read, which takes the timer off the
    // data socket, so the 15 seconds can only be set afterwards. They go on running while
    // ftpReadPasv connects the same socket. If the command was refused the state may be gone,
    // which the return value tells first.
    if (ftpWriteCommand(state, SENT_PASV, "PASV\r\n") && state->data.fd > -1)
        commSetTimeout(state->data.fd, 15, ftpTimeout, state);
}

static void ftpPasvCallback(int, int status, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    if (status == COMM_SUCCESS) {
        ftpRestOrList(state);
        return;
    }
    debug(9, 2, "ftpPasvCallback: failed to connect. Retrying without PASV.\n");
    // The server gave an address that cannot be reached. The forwarder may try again, and
    // pasv_failed makes the next ftpStart leave out PASV.
    if (state->forwarder) {
        state->forwarder->flags.no_retry = 0;
        state->forwarder->flags.pasv_failed = 1;
    }
    ftpAbortWith(state, 0);
}

// Takes the data address from the reply and connects to it. Each reply that cannot be used leads
// to ftpSendPort, so a server without a working PASV still gets its chance in active mode.
static void ftpReadPasv(FtpStateData *state)
{
    debug(9, 3, "ftpReadPasv\n");
    if (state->ctrl.code != 227) {
        debug(9, 3, "PASV not supported by remote end\n");
        ftpSendPort(state);
        return;
    }
    const char *line = state->ctrl.reply_line ? state->ctrl.reply_line : "";
    debug(9, 5, "scanning: %s\n", line);
    const char *p = line;
    // Servers differ in the words and brackets around the numbers, so the scan starts at the first
    // digit. The reply code is no longer in the line, as ftpParseControlReply has cut it off.
    while (*p && !isdigit((unsigned char)*p))
        p++;
    int h1, h2, h3, h4, p1, p2;
    const int n = sscanf(p, "%d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1, &p2);
    const char *ctrl_peer = fd_table[state->ctrl.fd].ipaddr;
    if (n != 6 || p1 < 0 || p2 < 0 || p1 > 255 || p2 > 255) {
        debug(9, 1, "Odd PASV reply from %s: %s\n", ctrl_peer, line);
        ftpSendPort(state);
        return;
    }
    char ipaddr[64];
    snprintf(ipaddr, sizeof(ipaddr), "%d.%d.%d.%d", h1, h2, h3, h4);
    // The port comes as two bytes, high one first: 19,137 means 19 * 256 + 137 = 5001.
    const int port = p1 * 256 + p2;
    if (!strict_inet_addr(ipaddr, nullptr) || port == 0 || (Config.ftp_sanitycheck && port <= 1023)) {
        debug(9, 1, "Unsafe PASV reply from %s: %s\n", ctrl_peer, line);
        ftpSendPort(state);
        return;
    }
    state->data.peer_port = (unsigned short)port;
    // With the sanity check on, only the port is taken from the reply and the connection goes to
    // the host at the other end of the control connection. A reply that names a different host
    // then does not lead the proxy there.
    ftpSetText(&state->data.peer_host, Config.ftp_sanitycheck ? ctrl_peer : ipaddr);
    // An error while connecting is reported with sent_line as the step that failed, and PASV
    // itself did succeed.
    ftpSetText(&state->ctrl.sent_line, "Connect to server data port");
    ftpSetText(&state->ctrl.reply_line, nullptr);
    debug(9, 5, "ftpReadPasv: connecting to %s, port %d\n", state->data.peer_host, port);
    commConnectStart(state->data.fd, state->data.peer_host, (unsigned short)port, ftpPasvCallback, state);
}

// A listening data socket on the control connection's local address: on
// port 0, or in fallback form on the control connection's own port.
static int ftpOpenListenSocket(FtpStateData *state, int fallback)
{
    ftpCloseData(state);
    struct sockaddr_in addr;
    if (!ftpLocalAddress(state->ctrl.fd, &addr)) {
        debug(9, 0, "ftpOpenListenSocket: getsockname(%d,..): %s\n", state->ctrl.fd, xerrnoText());
        return -1;
    }
    unsigned short port = 0;
    int flags = COMM_OPEN_NONBLOCK;
    // The server refused PORT, and by the FTP standard it then connects to the port the control
    // connection came from. That port is in use by the control socket, so both sockets need
    // address reuse for the second bind to work.
    if (fallback) {
        int on = 1;
        setsockopt(state->ctrl.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        port = ntohs(addr.sin_port);
        flags |= COMM_OPEN_REUSEADDR;
    }
    const int fd = comm_open(SOCK_STREAM, IPPROTO_TCP, addr.sin_addr, port, flags, 0, storeEntryLogUrl(state->entry));
    debug(9, 3, "ftpOpenListenSocket: Unconnected data socket created on FD %d\n", fd);
    if (fd < 0) {
        debug(9, 0, "ftpOpenListenSocket: comm_open failed\n");
        return -1;
    }
    if (comm_listen(fd) < 0) {
        comm_close(fd);
        return -1;
    }
    ftpSetDataFd(state, fd);
    state->data.peer_port = comm_local_port(fd);
    // Null until a connection is accepted. The reply handlers read it as "still listening" and
    // wait instead of reading from the listening socket.
    ftpSetText(&state->data.peer_host, nullptr);
    return fd;
}

static void ftpSendPort(FtpStateData *state)
{
    // Stays off for the rest of this fetch, so a retry on another path does not ask for PASV
    // again.
    state->flags &= ~FTP_FLAG_PASV_OK;
    const int fd = ftpOpenListenSocket(state, 0);
    struct sockaddr_in addr;
    if (fd < 0 || !ftpLocalAddress(fd, &addr)) {
        if (fd >= 0)
            debug(9, 0, "ftpSendPort: getsockname(%d,..): %s\n", fd, xerrnoText());
        ftpFail(state);
        return;
    }
    // Address and port are in network byte order, which is the order PORT wants, so the bytes are
    // printed as they lie in memory. Port 5001 is stored as 19 and 137.
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&addr.sin_addr.s_addr);
    const unsigned char *pt = reinterpret_cast<const unsigned char *>(&addr.sin_port);
    ftpWriteCommandf(state, SENT_PORT, "PORT %d,%d,%d,%d,%d,%d\r\n", a[0], a[1], a[2], a[3], pt[0], pt[1]);
}

static void ftpReadPort(FtpStateData *state)
{
    debug(9, 3, "ftpReadPort\n");
    if (state->ctrl.code != 200) {
        debug(9, 3, "PORT not supported by remote end\n");
        // A refused PORT is not the end: the socket is replaced by one on the control connection's
        // port, where the server connects by default. Only if that cannot be opened does the fetch
        // fail.
        if (ftpOpenListenSocket(state, 1) < 0) {
            ftpFail(state);
            return;
        }
    }
    ftpRestOrList(state);
}

static void ftpAcceptDataConnection(int fd, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    if (EBIT_TEST(state->entry->flags, ENTRY_ABORTED)) {
        comm_close(state->ctrl.fd);
        return;
    }
    struct sockaddr_in peer, me;
    const int newfd = comm_accept(fd, &peer, &me);
    if (newfd == COMM_NO_DATA) {
        commSetSelect(fd, COMM_WANT_READ, ftpAcceptDataConnection, state, 0);
        return;
    }
    if (newfd < 0) {
        debug(9, 1, "ftpHandleDataAccept: comm_accept(%d): %s\n", fd, xerrnoText());
        ftpFail(state);
        return;
    }
    const char *ctrl_peer = fd_table[state->ctrl.fd].ipaddr;
    // With the sanity check on, a connection from a host other than the control peer is closed and
    // the wait goes on with the same listening socket, so the server's own connection can still
    // come in.
    if (Config.ftp_sanitycheck && strcmp(inet_ntoa(peer.sin_addr), ctrl_peer) != 0) {
        debug(9, 1, "FTP data connection from unexpected server (%s:%d), expecting %s\n", inet_ntoa(peer.sin_addr),
              (int)ntohs(peer.sin_port), ctrl_peer);
        comm_close(newfd);
        commSetSelect(fd, COMM_WANT_READ, ftpAcceptDataConnection, state, 0);
        return;
    }
    // Exactly one data connection is wanted, so the listening socket is closed and the accepted
    // one takes its place in the state.
    ftpCloseData(state);
    ftpSetDataFd(state, newfd);
    debug(9, 3, "ftpAcceptDataConnection: Connected data socket on FD %d\n", newfd);
    ftpSetText(&state->data.peer_host, inet_ntoa(peer.sin_addr));
    state->data.peer_port = ntohs(peer.sin_port);
    // From now on progress shows on the data connection. A long transfer leaves the control
    // connection silent, and its timer would end a healthy fetch.
    commSetTimeout(state->ctrl.fd, -1, nullptr, nullptr);
    commSetTimeout(newfd, Config.read_timeout, ftpTimeout, state);
    // Runs the handler that put the wait in place once more, with the 125 or 150 still in
    // ctrl.code. peer_host is set now, so it takes the branch that starts the transfer.
    FTP_SM_FUNCS[state->state](state);
}

static void ftpWaitForDataConnection(FtpStateData *state)
{
    if (state->data.fd < 0) {
        ftpFail(state);
        return;
    }
    commSetSelect(state->data.fd, COMM_WANT_READ, ftpAcceptDataConnection, state, 0);
}

// ---- Choosing the transfer -----------------------------------------------------------

static bool ftpCanResume(FtpStateData *state)
{
    if (state->restart_offset > 0)
        return true;
    const request_t *request = state->request;
    if (!request->range || !(state->flags & FTP_FLAG_BINARY) || state->remote_size <= 0)
        return false;
    const int64_t start = httpHdrRangeLowestStart(request->range, state->remote_size);
    if (start <= 0)
        return false;
    state->restart_offset = start;
    return true;
}

static void ftpSendNlst(FtpStateData *state)
{
    // Allows one fallback per fetch. ftpReadList serves LIST and NLST alike, and without the flag
    // a refused NLST would be sent again and again.
    state->flags |= FTP_FLAG_NLST_TRIED;
    if (state->filepath)
        ftpWriteCommandf(state, SENT_NLST, "NLST %s\r\n", state->filepath);
    else
        ftpWriteCommand(state, SENT_NLST, "NLST\r\n");
}

// Both data modes meet here, once the passive connection is up or PORT has been dealt with, and
// the command for the transfer is chosen. ";type=D" comes first because it changes the meaning:
// names only for a fetch, a new directory for an upload.
static void ftpRestOrList(FtpStateData *state)
{
    debug(9, 3, "ftpRestOrList\n");
    if (state->xfer_type == 'D') {
        state->flags |= FTP_FLAG_LISTING;
        if (state->flags & FTP_FLAG_UPLOAD) {
            // A directory made by name only: without one there is nothing to make.
            if (!state->filepath) {
                // The code of an earlier reply is still there and could read as success. With 0,
                // ftpSendReply builds the error page.
                state->ctrl.code = 0;
                ftpSendReply(state);
                return;
            }
            state->mkd_final = true;
            ftpSendMkdir(state);
        } else {
            ftpSendNlst(state);
        }
    } else if (state->flags & FTP_FLAG_UPLOAD) {
        debug(9, 3, "ftpRestOrList: Sending STOR request...\n");
        if (state->filepath) {
            ftpWriteCommandf(state, SENT_STOR, "STOR %s\r\n", state->filepath);
        } else if (state->request->content_length > 0) {
            // The URL names only a directory, so the server is asked to choose a unique name for
            // the body.
            ftpWriteCommand(state, SENT_STOR, "STOU\r\n");
        } else {
            // No name and no body: nothing would be stored.
            state->ctrl.code = 0;
            ftpSendReply(state);
        }
    } else if (state->flags & FTP_FLAG_LISTING) {
        if (state->filepath)
            ftpWriteCommandf(state, SENT_LIST, "LIST %s\r\n", state->filepath);
        else
            ftpWriteCommand(state, SENT_LIST, "LIST\r\n");
    } else if (ftpCanResume(state)) {
        ftpWriteCommandf(state, SENT_REST, "REST %" PRId64 "\r\n", state->restart_offset);
    } else {
        ftpWriteCommandf(state, SENT_RETR, "RETR %s\r\n", state->filepath);
    }
}

static void ftpReadRest(FtpStateData *state)
{
    debug(9, 3, "ftpReadRest\n");
    const int code = state->ctrl.code;
    assert(state->restart_offset > 0);
    if (code == 350) {
        // Only a 350 sets resumed_offset, which the header and the final size check go by. If the
        // server refuses REST, it stays 0 and the file is fetched whole and answered as a full
        // reply, which is still correct for a range request.
        state->resumed_offset = state->restart_offset;
    } else if (code <= 0) {
        ftpFail(state);
        return;
    } else {
        debug(9, 3, "ftpReadRest: REST not supported\n");
    }
    ftpWriteCommandf(state, SENT_RETR, "RETR %s\r\n", state->filepath);
}

static void ftpBeginReading(FtpStateData *state)
{
    const int fd = state->data.fd;
    if (fd < 0) {
        ftpFail(state);
        return;
    }
    commSetSelect(fd, COMM_WANT_READ, ftpDataRead, state, 0);
    // Lets the entry's readers slow the server down: while they lag too far behind, the data
    // socket is not read.
    commSetDeferCheck(fd, fwdDeferServerRead, state->entry);
    // The next control reply is the end of the transfer, and this state sends it to
    // ftpReadTransferDone.
    state->state = DATA_READING;
    commSetTimeout(state->ctrl.fd, -1, nullptr, nullptr);
    commSetTimeout(fd, Config.read_timeout, ftpTimeout, state);
}

// 425 "Can't open data connection", 426 "Connection closed; transfer
// aborted": the transfer failed, not the name. Another command or path
// would need the same data connection, and a "not found" found on the way
// would blame a file that may well be there.
static bool ftpDataConnectionFailed(int code)
{
    return code == 425 || code == 426;
}

// The page names the data connection's failure, not a failure saved
// before it on another route.
static void ftpFailDataConnection(FtpStateData *state)
{
    debug(9, 2, "ftpFailDataConnection: %s\n", state->ctrl.reply_line ? state->ctrl.reply_line : "");
    ftpForgetSaved(state);
    ftpAbortWith(state, ERR_FTP_FAILURE);
}

static void ftpReadList(FtpStateData *state)
{
    debug(9, 3, "ftpReadList\n");
    const int code = state->ctrl.code;
    // The same codes arrive in both modes. A set peer_host means that the data socket is
    // connected, by ftpReadPasv or by ftpAcceptDataConnection. Without it the socket is only
    // listening.
    if ((code == 125 || code == 150) && state->data.peer_host) {
        ftpBeginReading(state);
    } else if (code == 125 || code == 150) {
        // Active mode: the server's connection is still to be accepted,
        // also when it says the connection is already open.
        ftpWaitForDataConnection(state);
    } else if (ftpDataConnectionFailed(code)) {
        ftpFailDataConnection(state);
    } else if (code > 300 && !(state->flags & FTP_FLAG_NLST_TRIED)) {
        // Some servers refuse LIST but can still give bare names, so NLST is tried once before
        // giving up.
        ftpSendNlst(state);
    } else {
        ftpFail(state);
    }
}

// Starts another route after a failure and keeps the first failure for the error page. The strings
// are moved, not copied, and a later failure does not replace them: if RETR x fails and then CWD x
// does too, the page still names the RETR. The offsets are cleared because they belong to the
// attempt that failed.
static void ftpSaveAndRetry(FtpStateData *state, void (*next)(FtpStateData *))
{
    state->restart_offset = state->resumed_offset = 0;
    if (!state->saved_command) {
        state->saved_command = state->ctrl.sent_line;
        state->ctrl.sent_line = nullptr;
        state->saved_reply = state->ctrl.reply_line;
        state->ctrl.reply_line = nullptr;
        if (!state->path_parts)
            ftpSetText(&state->saved_filepath, state->filepath);
    }
    next(state);
}

static void ftpReadRetr(FtpStateData *state)
{
    debug(9, 3, "ftpReadRetr\n");
    const int code = state->ctrl.code;
    if ((code == 125 || code == 150) && state->data.peer_host) {
        debug(9, 3, "ftpReadRetr: reading data channel\n");
        ftpBeginReading(state);
    } else if (code == 125 || code == 150) {
        // Active mode: the server's connection is still to be accepted,
        // also when it says the connection is already open.
        ftpWaitForDataConnection(state);
    } else if (ftpDataConnectionFailed(code)) {
        ftpFailDataConnection(state);
    } else if (code >= 300 && !(state->flags & FTP_FLAG_ROOT_RETRY)) {
        // The name may be a directory. For "/pub/x" a refused RETR x is followed by CWD x, which
        // leads to a listing if it works. If it fails too, ftpFail tries the whole path "pub/x" in
        // one command, and a failure there ends the search because FTP_FLAG_ROOT_RETRY is set.
        ftpSaveAndRetry(state, ftpSendCwd);
    } else {
        ftpFail(state);
    }
}

static void ftpReadStor(FtpStateData *state)
{
    const int code = state->ctrl.code;
    if ((code == 125 || code == 150) && state->data.peer_host) {
        debug(9, 3, "ftpReadStor: starting data transfer\n");
        // The body is first asked for when the data socket can take it. After that each finished
        // write asks for the next piece.
        commSetSelect(state->data.fd, COMM_WANT_WRITE, ftpDataWrite, state, Config.read_timeout);
        commSetTimeout(state->ctrl.fd, -1, nullptr, nullptr);
        commSetTimeout(state->data.fd, Config.read_timeout, ftpTimeout, state);
        state->state = DATA_WRITING;
    } else if (code == 125 || code == 150) {
        debug(9, 3, "ftpReadStor: accepting data channel\n");
        ftpWaitForDataConnection(state);
    } else {
        debug(9, 3, "ftpReadStor: Unexpected reply code %03d\n", code);
        ftpFail(state);
    }
}

// ---- Reading data --------------------------------------------------------------------

static void ftpReplyHead(FtpStateData *state)
{
    StoreEntry *e = state->entry;
    state->flags |= FTP_FLAG_REPLY_STARTED;
    // The header has to be the first thing in the entry. Both callers get here with nothing stored
    // yet.
    assert(e->mem_obj->inmem_hi == 0);
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    // On a GET, ftpDataRead resumes sending after it has stored the first body bytes, so header
    // and data can go out together.
    storeDelaySending(e);
    const std::string path = ftpUnescape(state->path);
    const size_t slash = path.rfind('/');
    const char *filename = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const char *mime_type = nullptr;
    const char *mime_enc = nullptr;
    if (state->flags & FTP_FLAG_LISTING) {
        mime_type = "text/html";
    } else {
        switch (state->xfer_type) {
        case 'A':
            mime_type = "text/plain";
            break;
        case 'I':
            mime_type = "application/octet-stream";
            break;
        default:
            mime_type = mimeLookupType(filename);
            break;
        }
        if (state->xfer_type != 'A')
            mime_enc = mimeLookupEncoding(filename);
    }
    HttpReply *reply = e->mem_obj->reply;
    httpReplyReinit(reply);
    const time_t lmt = state->remote_mtime > 0 ? state->remote_mtime : -1;
    if (state->resumed_offset > 0) {
        // With 1000 bytes on the server and a resume at 200, the length is 800 and the
        // Content-Range starts at 200 of 1000. resumed_offset is above 0 only when the size was
        // known, so the subtraction is sound.
        httpReplyComposeHeaders(reply, 1, 0, HTTP_PARTIAL_CONTENT, "Gatewaying", mime_type,
                                state->remote_size - state->resumed_offset, lmt, -2);
        httpHeaderSetContentRange(&reply->header, state->resumed_offset, state->remote_size - state->resumed_offset,
                                  state->remote_size);
    } else {
        httpReplyComposeHeaders(reply, 1, 0, HTTP_OK, "Gatewaying", mime_type, state->remote_size, lmt, -2);
    }
    if (mime_enc)
        httpHeaderAddStr(&reply->header, HDR_CONTENT_ENCODING, mime_enc);
    httpReplyWriteToEntry(reply, e);
    storeSetTimesFromReply(e);
    // Credentials from the request, a part of the object, or a page whose
    // BASE carries the URL's password are for this client only.
    if ((state->flags & FTP_FLAG_HEADER_CREDS) || !EBIT_TEST(e->flags, ENTRY_CACHABLE) || state->resumed_offset > 0 ||
        ((state->flags & FTP_FLAG_LISTING) && (state->flags & FTP_FLAG_EMIT_BASE) && state->pass_from_url))
        storeReleaseRequest(e);
    else
        storeSetPublicKey(e);
}

static void ftpDataRead(int fd, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    StoreEntry *entry = state->entry;
    assert(fd == state->data.fd);
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(state->ctrl.fd);
        return;
    }
    FtpBuffer &in = state->data.in;
    errno = 0;
    int len;
    // File bytes after the header go straight into the object's pages,
    // saving a copy of each through the data buffer.
    const bool direct = !(state->flags & FTP_FLAG_LISTING) && (state->flags & FTP_FLAG_REPLY_STARTED) &&
                        fd_table[fd].read_method == fdDefaultRead && in.offset == 0;
    // The first read goes through the data buffer, since the header has to be in the entry before
    // file bytes are. Listings keep using the buffer because their text is parsed, not stored as
    // it comes.
    int read_sz = direct ? FTP_DIRECT_READ_SZ : (int)(in.size - in.offset);
    // The readers' pools cut the read to what the most generous may take.
    const DelayId delay_id = fwdServerReadDelay(fd, entry, &read_sz);
    if (direct && storePipeWanted(entry)) {
        // Nobody keeps these bytes and their one reader waits for them:
        // the kernel moves them to its socket through the entry's pipe.
        len = (int)storeAppendFromSocket(entry, fd, (size_t)read_sz);
        if (len > 0)
            state->stored_body += len;
    } else if (direct) {
        mem_room pages;
        storePrepareAppend(entry, read_sz, &pages);
        len = (int)readv(fd, pages.iov, pages.iovcnt);
        // Handing the pages back may change errno, and the error branch below needs the value
        // readv left. storeAppendRoom is called even after a failed read, with 0 bytes, so that
        // the prepared room is always settled.
        const int saved = errno;
        storeAppendRoom(entry, &pages, len > 0 ? len : 0);
        errno = saved;
        if (len > 0)
            state->stored_body += len;
    } else {
        len = fd_table[fd].read_method(fd, in.buf + in.offset, (size_t)read_sz);
    }
    statCounter.syscalls.sock.reads++;
    if (len > 0) {
        delayChargeBytes(delay_id, len);
        fwdCountServerBytes(fd, FD_READ, PROTO_FTP, len);
        ioStatsCountRead(&IOStats.Ftp, len);
    }
    debug(9, 5, "ftpDataRead: FD %d, Read %d bytes\n", fd, len);
    // The header waits for the first read that did not fail, and an end of file counts, so an
    // empty file or directory still gets its reply. Before that an error can still become an error
    // page or a new attempt, since the entry is empty.
    if (len >= 0 && !(state->flags & FTP_FLAG_REPLY_STARTED)) {
        ftpReplyHead(state);
        if (state->flags & FTP_FLAG_LISTING)
            ftpListingHead(state);
    }
    if (len < 0) {
        const int transient = commErrnoIsTransient(errno);
        debug(9, transient ? 3 : 1, "ftpDataRead: read error: %s\n", xerrnoText());
        if (transient) {
            commSetSelect(fd, COMM_WANT_READ, ftpDataRead, state, Config.read_timeout);
            return;
        }
        // The first read on a passive connection failed with nothing sent to the client yet. The
        // forwarder may then start afresh in active mode, once at most, because pasv_failed is
        // set.
        if (!(state->flags & FTP_FLAG_REPLY_STARTED) && (state->flags & FTP_FLAG_PASV_OK) && state->forwarder &&
            !state->forwarder->flags.pasv_failed) {
            state->forwarder->flags.no_retry = 0;
            state->forwarder->flags.pasv_failed = 1;
        }
        ftpAbortWith(state, ERR_READ_ERROR);
        return;
    }
    // The server closed the data connection, which ends the data but does not prove it complete.
    // That is settled by the control reply ftpDataComplete waits for.
    if (len == 0) {
        if (state->flags & FTP_FLAG_LISTING_STARTED)
            ftpListingFlushRest(state);
        storeResumeSending(entry);
        ftpDataComplete(state);
        return;
    }
    if (!direct) {
        in.offset += (size_t)len;
        // ftpParseListing works on the data buffer and looks after its offset. File bytes are
        // stored whole, and the buffer is empty again, which is what makes the next read a direct
        // one.
        if (state->flags & FTP_FLAG_LISTING) {
            ftpParseListing(state);
        } else {
            storeAppend(entry, in.buf, (int)in.offset);
            state->stored_body += (int64_t)in.offset;
            in.offset = 0;
        }
    }
    storeResumeSending(entry);
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return; // the abort closed the control descriptor or will
    commSetSelect(fd, COMM_WANT_READ, ftpDataRead, state, Config.read_timeout);
}

// Ends the data phase in both directions; for an upload the close is what tells the server that
// the file is complete. The final 226 may have arrived together with the 150, hence buffered_ok.
static void ftpDataComplete(FtpStateData *state)
{
    debug(9, 3, "ftpDataComplete\n");
    ftpCloseData(state);
    ftpScheduleReadControlReply(state, 1);
}

static void ftpSendQuit(FtpStateData *state)
{
    ftpWriteCommand(state, SENT_QUIT, "QUIT\r\n");
}

static void ftpReadTransferDone(FtpStateData *state)
{
    debug(9, 3, "ftpReadTransferDone\n");
    const int code = state->ctrl.code;
    if (code != 226 && code != 250) {
        debug(9, 1, "ftpReadTransferDone: Got code %d after reading data\n", code);
        // The header is already stored, so ftpAbortWith makes no page here and only closes the
        // connections.
        ftpAbortWith(state, ERR_FTP_FAILURE);
        return;
    }
    // The closing part of the page is added only after the server has confirmed the transfer, so a
    // broken listing does not look finished.
    if (state->flags & FTP_FLAG_LISTING_STARTED)
        ftpListingTail(state);
    // A file that is not the size the server announced is not the object:
    // the client sees the transfer break, and nothing is kept.
    if (!(state->flags & FTP_FLAG_LISTING) && state->remote_size >= 0 &&
        state->stored_body != state->remote_size - state->resumed_offset) {
        debug(9, 1, "ftpReadTransferDone: got %" PRId64 " bytes of %" PRId64 " for %s\n", state->stored_body,
              state->remote_size - state->resumed_offset, storeEntryLogUrl(state->entry));
        storeReleaseRequest(state->entry);
        comm_close(state->ctrl.fd);
        return;
    }
    if (state->forwarder) {
        FwdState *fwd = state->forwarder;
        // The forwarder is let go before it is told of completion. The QUIT and the close after it
        // then concern only this state and cannot be taken for a failed fetch.
        state->forwarder = nullptr;
        fwdUnregister(state->ctrl.fd, fwd);
        fwdComplete(fwd);
    }
    ftpSendQuit(state);
}

static void ftpQuitReplied(FtpStateData *state)
{
    comm_close(state->ctrl.fd);
}

// ---- Upload ------------------------------------------------------------------------------

static void ftpDataWriteCallback(int fd, char *, size_t size, int status, void *data);

static void ftpUploadAborted(FtpStateData *state)
{
    ftpAbortWith(state, ERR_READ_ERROR);
}

static void ftpRequestBody(char *buf, ssize_t size, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    debug(9, 3, "ftpRequestBody: buf=%p size=%d ftpState=%p\n", static_cast<void *>(buf), (int)size,
          static_cast<void *>(state));
    if (state->ctrl.fd < 0)
        return;
    // Positive is a piece of the body, 0 its end and negative an aborted request. Only the first
    // leaves bytes in the buffer.
    state->data.in.offset = size > 0 ? (size_t)size : 0;
    if (size > 0) {
        if (state->data.fd < 0)
            return;
        comm_write(state->data.fd, buf, (size_t)size, ftpDataWriteCallback, state, nullptr);
    } else if (size < 0) {
        debug(9, 1, "ftpRequestBody: request aborted\n");
        // The client side calls this while it closes the client's
        // connection: the error page must not reach that connection from
        // inside its close, so the fetch ends from the event queue.
        eventAdd("ftpUploadAborted", cbCall<FtpStateData, ftpUploadAborted>, state, 0.0, 0);
    } else {
        ftpDataComplete(state);
    }
}

// Uploading is a loop of one piece at a time: ftpRequestBody writes what was read, and
// ftpDataWriteCallback comes back here. Reading and writing share data.in.buf, so a new read must
// not start until the write has finished with it.
static void ftpAskForBody(FtpStateData *state)
{
    requestReadBody(state->request, state->data.in.buf, state->data.in.size, ftpRequestBody, state);
}

static void ftpDataWrite(int, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    debug(9, 3, "ftpDataWrite\n");
    ftpAskForBody(state);
}

static void ftpDataWriteCallback(int fd, char *, size_t size, int status, void *data)
{
    FtpStateData *state = cbdataCast<FtpStateData>(data);
    if (size > 0) {
        fwdCountServerBytes(fd, FD_WRITE, PROTO_FTP, size);
    }
    if (status == COMM_CLOSING_DOWN)
        return;
    if (status != COMM_SUCCESS) {
        debug(9, 1, "ftpDataWriteCallback: write error: %s\n", xerrnoText());
        ftpAbortWith(state, ERR_WRITE_ERROR);
        return;
    }
    ftpAskForBody(state);
}

static void ftpWriteTransferDone(FtpStateData *state)
{
    const int code = state->ctrl.code;
    if (code != 226 && code != 250) {
        debug(9, 1, "ftpReadTransferDone: Got code %d after sending data\n", code);
        ftpAbortWith(state, ERR_FTP_PUT_ERROR);
        return;
    }
    // The 226 or 250 is still in ctrl.code, and ftpSendReply builds the success page from it.
    storeSetTimesFromReply(state->entry);
    ftpSendReply(state);
}

// Answers an upload, good or bad, with a page, then ends the session. 226 or 250 gives 201, or 202
// if MDTM had found the file there before. 257 counts as success only when the directory itself
// was the target. The rest, including the code 0 set by ftpRestOrList, gives 500.
static void ftpSendReply(FtpStateData *state)
{
    const int code = state->ctrl.code;
    debug(9, 5, "ftpSendReply: %s, code %d\n", state->title_url.c_str(), code);
    int kind;
    http_status status;
    if ((code == 226 || code == 250) && !state->mkd_final) {
        kind = state->remote_mtime > 0 ? ERR_FTP_PUT_MODIFIED : ERR_FTP_PUT_CREATED;
        status = state->remote_mtime > 0 ? HTTP_ACCEPTED : HTTP_CREATED;
    } else if (code == 257 && state->mkd_final) {
        kind = ERR_FTP_PUT_CREATED;
        status = HTTP_CREATED;
    } else {
        kind = ERR_FTP_PUT_ERROR;
        status = HTTP_INTERNAL_SERVER_ERROR;
    }
    ErrorState *err = errorStateCreate(kind, status);
    err->request = requestLinkAdd(state->request);
    const char *cmd = state->saved_command ? state->saved_command : state->ctrl.sent_line;
    err->ftp.request = xstrdup(cmd ? cmd : "");
    const char *rep = state->saved_reply ? state->saved_reply : state->ctrl.reply_line;
    err->ftp.reply = xstrdup(rep ? rep : "");
    ftpStorePage(state, err, nullptr);
    // The fetch is complete only if the page really went into the entry. ftpStorePage drops it
    // when the entry is no longer pending or already holds bytes.
    if (state->forwarder && state->entry->store_status == STORE_PENDING && state->entry->mem_obj->inmem_hi > 0) {
        FwdState *fwd = state->forwarder;
        state->forwarder = nullptr;
        fwdUnregister(state->ctrl.fd, fwd);
        fwdComplete(fwd);
    }
    ftpSendQuit(state);
}

// ---- Failing ----------------------------------------------------------------------------

static ErrorState *ftpErrorFor(FtpStateData *state, int error_id)
{
    ErrorState *err;
    const int code = state->ctrl.code;
    // A given error_id wins, as the failure then lies in the connection and not in a reply. With 0
    // the state and the code decide: 530 after PASS gives 403, 421 there gives 503, 550 after CWD
    // or RETR gives 404, and what fits none of these gives 502.
    if (error_id) {
        err = errorStateCreate(error_id, fwdServerFailureStatus(error_id));
    } else if ((state->state == SENT_USER || state->state == SENT_PASS) && code > 500) {
        // Header credentials are answered with a challenge (ftpAbortWith);
        // any other login the client cannot change by answering one.
        err = errorStateCreate(ERR_FTP_FORBIDDEN, HTTP_FORBIDDEN);
    } else if ((state->state == SENT_USER || state->state == SENT_PASS) && code == 421) {
        err = errorStateCreate(ERR_FTP_UNAVAILABLE, HTTP_SERVICE_UNAVAILABLE);
    } else if ((state->state == SENT_CWD || state->state == SENT_RETR || state->state == SENT_MDTM ||
                state->state == SENT_SIZE) &&
               code == 550) {
        err = errorStateCreate(ERR_FTP_NOT_FOUND, HTTP_NOT_FOUND);
    } else {
        err = errorStateCreate(ERR_FTP_FAILURE, HTTP_BAD_GATEWAY);
    }
    err->xerrno = errno;
    err->request = requestLinkAdd(state->request);
    wordlistMoveAppend(&err->ftp.server_msg, &state->ctrl.lines);
    // The command and reply of the first failure are preferred to those of later retries. A PASS
    // line is masked so the password does not show on the page.
    const char *cmd = state->saved_command ? state->saved_command : state->ctrl.sent_line;
    if (cmd && strncmp(cmd, "PASS", 4) == 0)
        cmd = "PASS <yourpassword>";
    err->ftp.request = cmd ? xstrdup(cmd) : nullptr;
    const char *rep = state->saved_reply ? state->saved_reply : state->ctrl.reply_line;
    err->ftp.reply = rep ? xstrdup(rep) : nullptr;
    return err;
}

static void ftpAbortWith(FtpStateData *state, int error_id)
{
    StoreEntry *entry = state->entry;
    // An error page is possible only while nothing has been stored. After that the client has part
    // of a reply, and closing the connections is all that can be done.
    if (entry->mem_obj->inmem_hi == 0 && entry->store_status == STORE_PENDING) {
        const int code = state->ctrl.code;
        const bool login_failed = !error_id && (state->state == SENT_USER || state->state == SENT_PASS) && code > 500;
        if (login_failed && (state->flags & FTP_FLAG_HEADER_CREDS)) {
            // The client's own credentials failed: ask again.
            ftpAnswerUnauthorized(state, ERR_FTP_FORBIDDEN);
            if (state->forwarder) {
                state->forwarder->flags.no_retry = 1;
                // The 401 is already in the entry as an ordinary reply, so the forwarder is told
                // the fetch is complete and not handed an error.
                fwdComplete(state->forwarder);
            }
        } else if (state->forwarder) {
            fwdFail(state->forwarder, ftpErrorFor(state, error_id));
        }
    }
    ftpCloseData(state);
    // Leads to ftpCtrlClosed and the end of the state, so callers return right after ftpAbortWith.
    if (state->ctrl.fd > -1)
        comm_close(state->ctrl.fd);
}

// Asks for the file by its whole path in one argument, "pub/a b" for "/pub/a%20b", which can work
// where entering one of the directories was refused. The flag is set first, so that a failure on
// this route goes to the error page and not back here.
static void ftpRetryFromRoot(FtpStateData *state)
{
    state->flags |= FTP_FLAG_ROOT_RETRY;
    wordlistFreeAll(&state->path_parts);
    std::string path = state->path;
    if (!path.empty() && path[0] == '/')
        path.erase(0, 1);
    ftpSetText(&state->filepath, ftpUnescape(path).c_str());
    // ftpFileTarget asserts a non-empty name, and a path that decodes to nothing has none.
    if (!*state->filepath) {
        ftpAbortWith(state, 0);
        return;
    }
    ftpFileTarget(state);
}

static void ftpFail(FtpStateData *state)
{
    debug(9, 3, "ftpFail\n");
    // Another route makes sense only while the name itself is in doubt. A listing has no file to
    // look for, a known time or size shows that the file exists, and a path starting with "/%2f"
    // already names its place from the root. After a retry there is nothing left to try.
    if ((state->flags & (FTP_FLAG_LISTING | FTP_FLAG_ROOT_RETRY)) || state->remote_mtime > 0 ||
        state->remote_size >= 0 || strncasecmp(state->path.c_str(), "/%2f", 4) == 0) {
        ftpAbortWith(state, 0);
        return;
    }
    if (state->state == SENT_CWD || state->state == SENT_RETR)
        ftpSaveAndRetry(state, ftpRetryFromRoot);
    else
        ftpAbortWith(state, 0);
}

// ---- Start ------------------------------------------------------------------------------------

void ftpStart(FwdState *fwd)
{
    request_t *request = fwd->request;
    StoreEntry *entry = fwd->entry;
    debug(9, 3, "ftpStart: '%s'\n", storeEntryLogUrl(entry));
    // The cbdata type is registered by the first FTP fetch and then reused.
    if (!CBDATA_FtpStateData)
        CBDATA_FtpStateData = cbdataBindType<FtpStateData>(
            cbdataRegisterType(CBDATA_FtpStateData, "FtpStateData", sizeof(FtpStateData), ftpStateFree));
    FtpStateData *state =
        new (cbdataAllocTypeSized(cbdataBindType<FtpStateData>(CBDATA_FtpStateData), sizeof(FtpStateData)))
            FtpStateData();
    statCounter.server.all.requests++;
    statCounter.server.ftp.requests++;
    storeLockObject(entry);
    state->entry = entry;
    state->request = requestLinkAdd(request);
    state->ctrl.fd = fwd->server_fd;
    state->forwarder = fwd;
    // An earlier attempt for the same request that failed in passive mode leaves pasv_failed set,
    // and this one starts with PORT.
    if (Config.ftp_passive && !fwd->flags.pasv_failed)
        state->flags |= FTP_FLAG_PASV_OK;
    // Registered before the checks below, because the refusal and the challenge both end by
    // closing the descriptor and rely on this handler to free the state.
    comm_add_close_handler(state->ctrl.fd, ftpCtrlClosed, state);
    if (request->method == METHOD_PUT)
        state->flags |= FTP_FLAG_UPLOAD;
    state->path = ftpUrlPath(request);
    // The login is worked out even if the client has to be asked, because ftpArgumentsSafe
    // examines user and password, and a bad request is refused before a challenge is sent.
    const bool ready = ftpLoginReady(state);
    ftpClassifyPath(state, &state->path);
    if (!ftpArgumentsSafe(state, state->path)) {
        ftpRefuse(state, ERR_INVALID_URL, HTTP_BAD_REQUEST);
        return;
    }
    if (!ready) {
        ftpAnswerUnauthorized(state, ERR_CACHE_ACCESS_DENIED);
        // Cleared before fwdComplete, so the state keeps no pointer to a forwarder that has
        // finished with it.
        state->forwarder = nullptr;
        fwdComplete(fwd);
        comm_close(state->ctrl.fd);
        return;
    }
    ftpBuildTitleUrl(state, state->path);
    debug(9, 5, "ftpStart: host=%s, path=%s, user=%s\n", request->host, state->path.c_str(), state->login_user.c_str());
    // The server speaks first, so nothing is sent and only the greeting is awaited. sent_line
    // still gets a text, because an error page at this point needs a step to name.
    state->state = GREETING;
    ftpSetText(&state->ctrl.sent_line, "Connect to server");
    FREE *free_fn;
    state->ctrl.in.buf = static_cast<char *>(memAllocBuf(FTP_CTRL_BUF_SZ, &free_fn));
    state->ctrl.in.size = FTP_CTRL_BUF_SZ;
    state->ctrl.in.free_fn = free_fn;
    state->data.in.buf = static_cast<char *>(memAllocBuf(FTP_DATA_BUF_SZ, &free_fn));
    state->data.in.size = FTP_DATA_BUF_SZ;
    state->data.in.free_fn = free_fn;
    ftpScheduleReadControlReply(state, 0);
}

const char *ftpRootedUrl(request_t *request)
{
    if (request->protocol != PROTO_FTP)
        return nullptr;
    static char buf[4096];
    char user[128];
    // Takes the login up to the first ":", so the password stays out of the URL. A name longer
    // than 127 characters is cut.
    snprintf(user, sizeof(user), "%.*s", static_cast<int>(strcspn(request->login, ":")), request->login);
    char port[16] = "";
    if (request->port != urlProtocolDefaultPort(request->protocol))
        snprintf(port, sizeof(port), ":%d", request->port);
    const char *path = strLen(request->urlpath) ? strBuf(request->urlpath) : "";
    snprintf(buf, sizeof(buf), "%s://%s%s%s%s/%%2f%s", ProtocolNames[request->protocol], user,
             *request->login ? "@" : "", request->host, port, path);
    // The URL ends before the first "?", and without one the NUL is written over the existing NUL.
    buf[strcspn(buf, "?")] = '\0';
    return buf;
}
