// TLS server contexts of the https_port lines (certificate, key, protocol
// version, ciphers, options), the read and write methods of TLS client
// descriptors and the shutdown of their sessions.
//
// Deliberately not here: temporary RSA keys (the library has none to
// offer, and a 512-bit key protects nothing) and client certificate
// checks (verification stays off; the callback only reports).
#include "ssl_support.h"

#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "tools.h"
#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>

// The option table of https_port lines. The values are the configuration's
// own bits; `library` is the TLS library's flag of the same name, 0 where
// the library dropped the behaviour.
struct sslOptionName {
    const char *name;
    long value;
    unsigned long library;
};

static const sslOptionName sslOptions[] = {
    {"MICROSOFT_SESS_ID_BUG", 0x1, 0},
    {"NETSCAPE_CHALLENGE_BUG", 0x2, 0},
    {"NETSCAPE_REUSE_CIPHER_CHANGE_BUG", 0x8, 0},
    {"SSLREF2_REUSE_CERT_TYPE_BUG", 0x10, 0},
    {"MICROSOFT_BIG_SSLV3_BUFFER", 0x20, 0},
    {"MSIE_SSLV2_RSA_PADDING", 0x40, 0},
    {"SSLEAY_080_CLIENT_DH_BUG", 0x80, 0},
    {"TLS_D5_BUG", 0x100, 0},
    {"TLS_BLOCK_PADDING_BUG", 0x200, 0},
    {"TLS_ROLLBACK_BUG", 0x800000, SSL_OP_TLS_ROLLBACK_BUG},
    {"ALL", 0xfff, SSL_OP_ALL},
    {"SINGLE_DH_USE", 0x100000, 0},
    {"EPHEMERAL_RSA", 0x200000, 0},
    {"PKCS1_CHECK_1", 0x8000000, 0},
    {"PKCS1_CHECK_2", 0x10000000, 0},
    {"NETSCAPE_CA_DN_BUG", 0x20000000, 0},
    {"CIPHER_SERVER_PREFERENCE", 0x400000, SSL_OP_CIPHER_SERVER_PREFERENCE},
    {"NETSCAPE_DEMO_CIPHER_CHANGE_BUG", 0x40000000, 0},
    {"NO_SSLv2", 0x1000000, 0},
    {"NO_SSLv3", 0x2000000, SSL_OP_NO_SSLv3},
    {"NO_TLSv1", 0x4000000, SSL_OP_NO_TLSv1},
};

#define SSL_OPTIONS_ALL 0xfffL

// The library's error queue as one line (empty when it holds none).
static std::string sslErrorText(void)
{
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

int sslParseOptions(const char *options, long *value, std::string *unknown)
{
    *value = SSL_OPTIONS_ALL;
    if (!options)
        return 1;
    std::string text(options);
    char *save = nullptr;
    for (char *item = strtok_r(text.data(), ":,", &save); item; item = strtok_r(nullptr, ":,", &save)) {
        bool add = true;
        if (*item == '+') {
            item++;
        } else if (*item == '-' || *item == '!') {
            add = false;
            item++;
        }
        long bits = -1;
        if (strncmp(item, "0x", 2) == 0) {
            char *end;
            const long n = strtol(item + 2, &end, 16);
            if (end != item + 2 && !*end)
                bits = n;
        } else {
            for (const sslOptionName &n : sslOptions) {
                if (strcmp(n.name, item) == 0)
                    bits = n.value;
            }
        }
        if (bits < 0) {
            *unknown = item;
            return 0;
        }
        *value = add ? *value | bits : *value & ~bits;
    }
    return 1;
}

unsigned long sslOptionsToLibrary(long options)
{
    unsigned long flags = 0;
    for (const sslOptionName &n : sslOptions) {
        if ((options & n.value) == n.value)
            flags |= n.library;
    }
    return flags;
}

static int sslVerifyCallback(int ok, X509_STORE_CTX *ctx)
{
    char issuer[256] = "";
    if (X509 *cert = X509_STORE_CTX_get_current_cert(ctx))
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
    if (ok) {
        debug(83, 5, "SSL Certificate OK: %s\n", issuer);
        return ok;
    }
    const int code = X509_STORE_CTX_get_error(ctx);
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        debug(83, 5, "SSL Certficate error: CA not known: %s\n", issuer);
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        debug(83, 5, "SSL Certficate not yet valid: %s\n", issuer);
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        debug(83, 5, "SSL Certificate expired: %s\n", issuer);
        break;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        debug(83, 5, "SSL Certificate has illegal 'not before' field: %s\n", issuer);
        break;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        debug(83, 5, "SSL Certificate has invalid 'not after' field: %s\n", issuer);
        break;
    default:
        debug(83, 5, "SSL unknown certificate error %d in %s\n", code, issuer);
        break;
    }
    return ok;
}

// The private key of keyfile, or NULL with the library's error queued.
static EVP_PKEY *sslReadPrivateKey(const char *keyfile)
{
    FILE *f = fopen(keyfile, "r");
    if (!f) {
        ERR_raise_data(ERR_LIB_SYS, errno, "fopen('%s')", keyfile);
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

// Every version is the library's general method; version 4 narrows it to
// TLS 1.0 afterwards. The library has no SSLv2 or SSLv3 left to offer:
// NULL for those (the reader refuses them before they come here).
static const SSL_METHOD *sslServerMethod(int version)
{
    switch (version) {
    case 2:
    case 3:
        return nullptr;
    case 4:
        debug(83, 5, "Using TLSv1.\n");
        break;
    default:
        debug(83, 5, "Using SSLv2/SSLv3.\n");
        break;
    }
    return TLS_server_method();
}

// A line whose context cannot be built (its certificate, key, version,
// options or ciphers) ends the server at start-up; on a reconfigure it
// costs its listener only (the caller keeps the context it had), and the
// server goes on.
static void sslContextFailed(SSL_CTX *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void sslContextFailed(SSL_CTX *ctx, const char *fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (!reconfiguring)
        fatalExit(text);
    debug(83, 0, "ERROR: %s%s", text, text[0] && text[strlen(text) - 1] == '\n' ? "" : "\n");
    if (ctx)
        SSL_CTX_free(ctx);
    ERR_clear_error();
}

ssl_ctx_st *sslMakeServerContext(const char *certfile, const char *keyfile, int version, const char *cipher,
                                 const char *options)
{
    static bool initialised = false;
    if (!initialised) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        initialised = true;
    }
    if (!keyfile)
        keyfile = certfile;
    if (!certfile)
        certfile = keyfile;
    if (!certfile) {
        sslContextFailed(nullptr, "https_port: no certificate or key file");
        return nullptr;
    }
    debug(83, 1, "Initialising SSL.\n");
    const SSL_METHOD *method = sslServerMethod(version);
    if (!method) {
        sslContextFailed(nullptr, "https_port version=%d: SSLv%d is not supported by the TLS library\n", version,
                         version);
        return nullptr;
    }
    long options_bits;
    std::string unknown;
    if (!sslParseOptions(options, &options_bits, &unknown)) {
        sslContextFailed(nullptr, "Unknown SSL option '%s'", unknown.c_str());
        return nullptr;
    }
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (!ctx) {
        sslContextFailed(nullptr, "Failed to allocate SSL context: %s\n", sslErrorText().c_str());
        return nullptr;
    }
    if (version == 4) {
        // TLS 1.0 signs with SHA-1, which every higher security level refuses.
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_security_level(ctx, 0);
        debug(83, 1, "WARNING: https_port version=4 admits TLS 1.0 only, at security level 0\n");
    }
    SSL_CTX_set_options(ctx, sslOptionsToLibrary(options_bits));
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (cipher) {
        debug(83, 5, "Using chiper suite %s.\n", cipher);
        if (!SSL_CTX_set_cipher_list(ctx, cipher)) {
            sslContextFailed(ctx, "Failed to set SSL cipher suite: %s\n", sslErrorText().c_str());
            return nullptr;
        }
    }
    debug(83, 1, "Using certificate in %s\n", certfile);
    if (!SSL_CTX_use_certificate_chain_file(ctx, certfile)) {
        sslContextFailed(ctx, "Failed to acquire SSL certificate: %s\n", sslErrorText().c_str());
        return nullptr;
    }
    debug(83, 1, "Using private key in %s\n", keyfile);
    EVP_PKEY *key = sslReadPrivateKey(keyfile);
    if (!key) {
        sslContextFailed(ctx, "Failed to acquire SSL private key: %s\n", sslErrorText().c_str());
        return nullptr;
    }
    debug(83, 5, "Comparing private and public SSL keys.\n");
    // Checked before the library takes the key: it would refuse a key that
    // does not match with a message that does not say so.
    if (!X509_check_private_key(SSL_CTX_get0_certificate(ctx), key)) {
        EVP_PKEY_free(key);
        sslContextFailed(ctx, "SSL private key does not match public key: %s\n", sslErrorText().c_str());
        return nullptr;
    }
    const int used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (!used) {
        sslContextFailed(ctx, "Failed to acquire SSL private key: %s\n", sslErrorText().c_str());
        return nullptr;
    }
    if (!SSL_CTX_check_private_key(ctx)) {
        sslContextFailed(ctx, "SSL private key does not match public key: %s\n", sslErrorText().c_str());
        return nullptr;
    }
    debug(83, 9, "Setting certificate verification callback.\n");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, sslVerifyCallback);
    debug(83, 9, "Setting default CA certificate location.\n");
    if (!SSL_CTX_set_default_verify_paths(ctx)) {
        debug(83, 1, "Error error setting default CA certificate location: %s\n", sslErrorText().c_str());
        debug(83, 1, "continuing anyway...\n");
    }
    debug(83, 9, "Set client certifying authority list.\n");
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(certfile));
    ERR_clear_error();
    return ctx;
}

// What a TLS result means for a caller that speaks read(2)/write(2).
static int sslResult(SSL *ssl, int ret)
{
    switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        // A peer that closed without close_notify ends the stream too.
        if (ret == 0 || errno == 0)
            return 0;
        return -1;
    default:
        debug(83, 2, "TLS I/O error: %s\n", sslErrorText().c_str());
        errno = ECONNRESET;
        return -1;
    }
}

int sslReadMethod(int fd, char *buf, int len)
{
    fd_entry *F = &fd_table[fd];
    SSL *ssl = F->ssl;
    errno = 0;
    const int n = SSL_read(ssl, buf, len);
    if (n > 0 && SSL_pending(ssl) > 0) {
        debug(83, 2, "SSL fd %d is pending\n", fd);
        F->flags.read_pending = 1;
        // The kernel will not report these bytes: a reader that registered
        // before this read must be served without waiting for the socket.
        if (F->read_handler)
            commTrackReadInterest(fd, F->read_handler);
    } else {
        F->flags.read_pending = 0;
    }
    return n > 0 ? n : sslResult(ssl, n);
}

int sslWriteMethod(int fd, char *buf, int len)
{
    SSL *ssl = fd_table[fd].ssl;
    if (len <= 0)
        return 0;
    errno = 0;
    const int n = SSL_write(ssl, buf, len);
    return n > 0 ? n : sslResult(ssl, n);
}

int httpsFdHalfClose(int fd)
{
    SSL *ssl = fd_table[fd].ssl;
    // Clients that choke on close_notify get the bare end of the stream,
    // as they do when the connection closes.
    if (!ssl || Config.ssl_unclean_shutdown)
        return 0;
    // Our close_notify leaves the session open for reading: what the client
    // still sends is read as before.
    const int ret = SSL_shutdown(ssl);
    if (ret < 0 && SSL_get_error(ssl, ret) == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return 1;
    }
    ERR_clear_error();
    return 0;
}

void httpsFdShutdown(int fd)
{
    SSL *ssl = fd_table[fd].ssl;
    if (!ssl)
        return;
    // Nothing more is read: the peer's close_notify is not waited for.
    SSL_set_shutdown(ssl,
                     Config.ssl_unclean_shutdown ? SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN : SSL_RECEIVED_SHUTDOWN);
    SSL_shutdown(ssl);
    ERR_clear_error();
}
