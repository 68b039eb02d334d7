// TLS on the client side: one server context per https_port line, the
// descriptor read and write methods of TLS connections and their shutdown.
// The handshake and the accept loop are the client side's (client_side.cc).
//
// Ownership: a context belongs to its listening port and is freed with it
// (SSL_CTX_free). A connection's TLS handle belongs to its descriptor entry
// (fd_table[fd].ssl), which comm_close frees after httpsFdShutdown.
#ifndef QUARN_SSL_SUPPORT_H
#define QUARN_SSL_SUPPORT_H

#include <string>

struct ssl_ctx_st;
struct https_port_list;

// Builds the context of an https_port line: a missing key file means the
// certificate file and the reverse. A failure is fatal at start-up (a
// listener that cannot speak TLS would only fail every client); on a
// reconfigure it is logged at level 0 and the answer is NULL.
ssl_ctx_st *sslMakeServerContext(const char *certfile, const char *keyfile, int version, const char *cipher,
                                 const char *options);
// The options text as bits of the configuration's option table: from ALL
// (0xfff), each ':'- or ','-separated item adds ("+" or none) or removes
// ("-", "!") a name's bits, or the bits of a 0x number. Returns 1 with the
// bits in *value; 0 when an item is neither (*unknown is that item).
int sslParseOptions(const char *options, long *value, std::string *unknown);
// Those bits as the TLS library's own flags: each bit of the table becomes
// the library flag of its name; names the library dropped become nothing.
// Bits the table does not name never reach the library.
unsigned long sslOptionsToLibrary(long options);

// Descriptor methods of TLS connections, with read(2)/write(2)'s contract:
// -1 with errno EAGAIN while the TLS layer waits for the socket, 0 at the
// end of the stream.
int sslReadMethod(int fd, char *buf, int len);
int sslWriteMethod(int fd, char *buf, int len);
// Announces the end of what we send on fd (close_notify) while reading
// goes on; commTlsHalfCloseHook's contract.
int httpsFdHalfClose(int fd);
// Ends the TLS session of fd before comm_close closes it.
void httpsFdShutdown(int fd);

#endif
