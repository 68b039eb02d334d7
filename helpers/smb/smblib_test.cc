/*
 * Exercises the SMB client over loopback TCP with server replies built byte by byte. A test fills
 * an SmbScript with a negotiate reply and perhaps a session setup reply, a TestPeer plays it in
 * its own thread, and the client calls block against it in the test's thread. The script stores a
 * request before it answers, so a test can inspect it once the client has the answer. The peer's
 * lambda holds the script by reference: declare the script before the peer, so that the peer's
 * destructor joins the thread while the script still exists.
 */
#include "smblib.h"

#include "smbencrypt.h"
#include "testpeer.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

static const unsigned char serverKey[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Low byte first, as SMB fields are sent: 0x4321 is appended as 0x21, 0x43.
static void put16(std::string &m, unsigned v)
{
    m += (char)(v & 0xff);
    m += (char)(v >> 8);
}

// An SMB reply: header (command, error class and code, uid), words, bytes.
static std::string reply(int command, const std::string &words, const std::string &bytes, int rcls = 0,
                         unsigned err = 0, unsigned uid = 0)
{
    // The header takes 32 bytes, so the word count lands at offset 32, the words at 33 and the
    // byte count right after them; the offsets in the tests build on this. Bytes not set below
    // stay zero.
    std::string m(32, '\0');
    memcpy(&m[0], "\xffSMB", 4);
    m[4] = (char)command;
    m[5] = (char)rcls;
    m[7] = (char)err;
    m[8] = (char)(err >> 8);
    m[28] = (char)uid;
    m[29] = (char)(uid >> 8);
    // Counted in 16-bit words, so words must have an even length; with an odd one the reader would
    // look for the byte count one byte early.
    m += (char)(words.size() / 2);
    m += words;
    put16(m, (unsigned)bytes.size());
    return m + bytes;
}

// Negotiate replies in the NT form (17 words) and the LAN Manager form (13).
static std::string ntNegotiate(unsigned index, int securityMode)
{
    std::string w;
    put16(w, index);
    w += (char)securityMode;
    // Index and mode took 3 bytes, so 31 zeros complete the 34 bytes of 17 words. As w starts at
    // message offset 33, the key length at offset 66 is w[33], the last byte.
    w += std::string(34 - 3, '\0');
    w[66 - 33] = 8; // key length
    return reply(0x72, w, std::string((const char *)serverKey, 8) + "DOMAIN");
}

static std::string lmNegotiate(unsigned index, int securityMode)
{
    std::string w;
    put16(w, index);
    // Here the mode fills a whole word, where the NT form has one byte. The key length at message
    // offset 55 is w[22] of the 26 bytes.
    put16(w, (unsigned)securityMode);
    w += std::string(26 - 4, '\0');
    w[55 - 33] = 8;
    return reply(0x72, w, std::string((const char *)serverKey, 8));
}

static std::string setupReply(int action, unsigned uid = 100, int rcls = 0, unsigned err = 0)
{
    if (rcls)
        return reply(0x73, "", "", rcls, err);
    // The explicit length keeps the embedded zeros. These 4 bytes say that no AndX command
    // follows, which puts the action word at message offset 37; action 1 marks a guest logon.
    std::string w("\xff\0\0\0", 4);
    put16(w, (unsigned)action);
    return reply(0x73, w, std::string("Unix\0Samba\0", 11), 0, 0, uid);
}

// Plays one session: accepts the call, answers the negotiate with negotiate
// and the session setup (if any) with setup, keeping what the client sent.
struct SmbScript {
    std::string negotiate, setup;
    bool hangUpAtSetup = false; // read the session setup, then close
    std::string seenNegotiate, seenSetup;

    void run(int fd)
    {
        // The session request is a 4-byte header and two encoded names of 34 bytes each. It is
        // read to clear the stream for the next message and is not checked.
        peerRead(fd, 72);
        peerWrite(fd, peerPacket(RFCNB_POSITIVE_RESPONSE, ""));
        seenNegotiate = readMessage(fd);
        peerWrite(fd, peerPacket(RFCNB_SESSION_MESSAGE, negotiate));
        // Without a scripted setup the session ends here, and TestPeer closes the descriptor.
        if (setup.empty() && !hangUpAtSetup)
            return;
        seenSetup = readMessage(fd);
        // The request has been read by now, so the client's send succeeds and the failure shows up
        // when it waits for the answer.
        if (hangUpAtSetup)
            return;
        peerWrite(fd, peerPacket(RFCNB_SESSION_MESSAGE, setup));
    }
    static std::string readMessage(int fd)
    {
        std::string h = peerRead(fd, 4);
        if (h.size() < 4)
            return "";
        // Uses the low 16 bits of the length, high byte first: 0x01, 0x10 is 272 bytes. The 17th
        // bit, in h[1], is ignored, so this serves messages below 64 KiB.
        return peerRead(fd, (size_t)((unsigned char)h[2] << 8 | (unsigned char)h[3]));
    }
};

static smbConnection *connectTo(const TestPeer &peer)
{
    // WORKGROUP is the domain that smbLogonPlain must send later, as that call takes none.
    return smbConnectServer("127.0.0.1", "WORKGROUP", true, peer.port());
}

// A connection that has negotiated its dialect, or NULL.
static smbConnection *negotiated(const TestPeer &peer)
{
    smbConnection *con = connectTo(peer);
    if (con && smbNegotiate(con, smbNtlmDialects) != 0) {
        smbDisconnect(con);
        return nullptr;
    }
    return con;
}

TEST(SmbLib, NegotiateOffersTheDialectsInOrder)
{
    SmbScript s;
    s.negotiate = ntNegotiate(10, 3);
    TestPeer peer([&](int fd) { s.run(fd); });
    smbConnection *con = negotiated(peer);
    ASSERT_NE(con, nullptr);
    smbDisconnect(con);
    std::string expect;
    for (const char *const *d = smbNtlmDialects; *d; ++d)
        expect += std::string("\x02") + *d + '\0';
    ASSERT_GT(s.seenNegotiate.size(), 35u);
    EXPECT_EQ((unsigned char)s.seenNegotiate[4], 0x72);
    EXPECT_EQ(s.seenNegotiate[32], 0); // no words
    EXPECT_EQ(s.seenNegotiate.substr(35), expect);
}

TEST(SmbLib, NegotiateResults)
{
    // In the security mode, bit 0 is user security and bit 1 encrypted passwords, so 3 sets both
    // and 1 only the first. Index 0xFFFF means that the server took no dialect. The NT reply has
    // its key at offset 69 (33 + 34 + 2): cutting at 70 leaves 1 of 8 key bytes, cutting at 50
    // leaves 17 of the 34 bytes of words.
    static const struct {
        const char *what;
        std::string reply;
        int rc, error;
        int protocol;
        bool encrypt;
    } cases[] = {
        {"NT LM 0.12", ntNegotiate(10, 3), 0, SMBLIBE_Success, 8, true},
        {"LANMAN2.1", lmNegotiate(8, 1), 0, SMBLIBE_Success, 7, false},
        {"no dialect taken", ntNegotiate(0xFFFF, 3), -1, SMBLIBE_NegNoProt, -1, false},
        {"index past the list", ntNegotiate(12, 3), -1, SMBLIBE_ProtUnknown, -1, false},
        {"server error", reply(0x72, "", "", 2, 0x55), -1, SMBLIBE_Remote, -1, false},
        {"key cut off", ntNegotiate(10, 3).substr(0, 70), -1, SMBLIBE_BAD, -1, false},
        {"words cut off", ntNegotiate(10, 3).substr(0, 50), -1, SMBLIBE_BAD, -1, false},
        {"not SMB", std::string(80, 'x'), -1, SMBLIBE_BAD, -1, false},
        {"wrong command", reply(0x73, std::string(2, '\0'), ""), -1, SMBLIBE_BAD, -1, false},
    };
    for (const auto &c : cases) {
        SmbScript s;
        s.negotiate = c.reply;
        TestPeer peer([&](int fd) { s.run(fd); });
        smbConnection *con = connectTo(peer);
        ASSERT_NE(con, nullptr) << c.what;
        EXPECT_EQ(smbNegotiate(con, smbNtlmDialects), c.rc) << c.what;
        EXPECT_EQ(smbLastError(), c.error) << c.what;
        // The protocol and encrypt columns count only for rows that succeed; failing rows hold
        // placeholders there.
        if (c.rc == 0) {
            EXPECT_EQ(con->protocol, c.protocol) << c.what;
            EXPECT_EQ(con->encryptPasswords, c.encrypt) << c.what;
            EXPECT_TRUE(con->userSecurity) << c.what;
            EXPECT_EQ(memcmp(con->encryptionKey, serverKey, 8), 0) << c.what;
        }
        smbDisconnect(con);
    }
    char text[256];
    EXPECT_STREQ(smbErrorText(SMBLIBE_NegNoProt, text, sizeof(text)),
                 "None of the protocols we offered were accepted.");
}

TEST(SmbLib, ServerErrorIsKeptAsClassAndCode)
{
    SmbScript s;
    s.negotiate = ntNegotiate(10, 3);
    // Error class 2 with code 2. The client packs the class into the low byte and the code into
    // the high 16 bits, here 0x00020002, and the two accessors take it apart again.
    s.setup = setupReply(0, 0, 2, 2);
    TestPeer peer([&](int fd) { s.run(fd); });
    smbConnection *con = negotiated(peer);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(smbLogon(con, "fred", "wrong", "WORKGROUP", false), -1);
    EXPECT_EQ(smbLastError(), SMBLIBE_Remote);
    EXPECT_EQ(smbErrorClass(smbLastSmbError()), 2);
    EXPECT_EQ(smbErrorCodeOf(smbLastSmbError()), 2);
    smbDisconnect(con);
}

// What the session setup of each dialect looks like on the wire.
TEST(SmbLib, SessionSetupFormFollowsTheDialect)
{
    unsigned char lm[24];
    smbLmResponse("Secret", serverKey, lm);
    // The response is binary and may contain zeros, so its length is given.
    const std::string lmText((const char *)lm, 24);
    static const struct {
        const char *what;
        bool nt, encrypt, plainForm;
        int wct;
        std::string password; // the password field as sent
        // Compared only in the 13-word rows; the 10-word branch expects the process id at that
        // offset.
        unsigned vc;
    } cases[] = {
        {"NT, encrypted", true, true, false, 13, lmText, 1},
        {"NT, clear", true, false, false, 13, "Secret", 1},
        {"NT, basic helper's form", true, true, true, 13, lmText, 0},
        {"LAN Manager, encrypted", false, true, false, 10, lmText, 0},
        {"LAN Manager, clear", false, false, false, 10, "Secret", 0},
    };
    for (const auto &c : cases) {
        SmbScript s;
        s.negotiate = c.nt ? ntNegotiate(10, c.encrypt ? 3 : 1) : lmNegotiate(8, c.encrypt ? 3 : 1);
        s.setup = setupReply(0, 0x4321);
        TestPeer peer([&](int fd) { s.run(fd); });
        smbConnection *con = negotiated(peer);
        ASSERT_NE(con, nullptr) << c.what;
        if (c.plainForm)
            EXPECT_EQ(smbLogonPlain(con, "fred", "Secret"), 0) << c.what;
        else
            EXPECT_EQ(smbLogon(con, "fred", "Secret", "WORKGROUP", false), 0) << c.what;
        EXPECT_EQ(con->uid, 0x4321) << c.what;
        // Copied now because smbDisconnect frees con.
        unsigned pid = (unsigned)con->pid;
        smbDisconnect(con);

        const std::string &m = s.seenSetup;
        // Guards the fixed offsets read below: with 13 words the byte count sits at 59 and 60, so
        // the message must be longer than 61 bytes.
        ASSERT_GT(m.size(), 33u + 2 * c.wct + 2) << c.what;
        auto word = [&](int at) { return (unsigned)(unsigned char)m[at] | (unsigned)(unsigned char)m[at + 1] << 8; };
        EXPECT_EQ((unsigned char)m[4], 0x73) << c.what;
        ASSERT_EQ(m[32], c.wct) << c.what;
        EXPECT_EQ((unsigned char)m[33], 0xFF) << c.what; // no AndX command
        EXPECT_EQ(word(37), 0xFFFFu) << c.what;
        std::string bytes = m.substr(33 + 2 * c.wct + 2);
        EXPECT_EQ(word(33 + 2 * c.wct), bytes.size()) << c.what;
        if (c.wct == 13) {
            EXPECT_EQ(word(39), 0u) << c.what;
            EXPECT_EQ(word(41), c.vc) << c.what;
            // The NT form counts the password without a terminator and the user name follows at
            // once: "Secret" gives length 6 and bytes that start "Secretfred".
            EXPECT_EQ(word(47), c.password.size()) << c.what;
            EXPECT_EQ(word(49), 0u) << c.what;
            EXPECT_EQ(bytes, c.password + "fred" + '\0' + "WORKGROUP" + '\0' + "UNIX of some type" + '\0' +
                                 "SMBlib LM2.1 minus a bit" + '\0')
                << c.what;
        } else {
            EXPECT_EQ(word(39), 2u) << c.what;
            EXPECT_EQ(word(41), pid) << c.what;
            // The LAN Manager form sends a zero after the password and counts it: "Secret" gives
            // 7, a 24-byte response 25. Its strings end with the OS name, without the LM type.
            EXPECT_EQ(word(47), c.password.size() + 1) << c.what;
            EXPECT_EQ(bytes, c.password + '\0' + "fred" + '\0' + "WORKGROUP" + '\0' + "UNIX of some type" + '\0')
                << c.what;
        }
    }
}

TEST(SmbLib, PrecomputedResponseIsSentAsItIs)
{
    SmbScript s;
    s.negotiate = ntNegotiate(10, 3);
    s.setup = setupReply(0);
    TestPeer peer([&](int fd) { s.run(fd); });
    smbConnection *con = negotiated(peer);
    ASSERT_NE(con, nullptr);
    // It starts with a zero and has another inside, so treating it as a C string would send an
    // empty password field.
    const char response[24] = {'\0', 'a', '\0', 'b', 1,  2,  3,  4,  5,  6,  7,  8,
                               9,    10,  11,   12,  13, 14, 15, 16, 17, 18, 19, 20};
    EXPECT_EQ(smbLogon(con, "fred", response, "DOM", true), 0);
    smbDisconnect(con);
    // The setup's bytes start at 61: 33, plus 26 for 13 words, plus 2 for the byte count.
    EXPECT_EQ(s.seenSetup.substr(33 + 26 + 2, 24), std::string(response, 24));
}

TEST(SmbLib, GuestLogonAndOldDialectsFail)
{
    SmbScript s;
    s.negotiate = ntNegotiate(10, 3);
    s.setup = setupReply(1);
    TestPeer peer([&](int fd) { s.run(fd); });
    smbConnection *con = negotiated(peer);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(smbLogonPlain(con, "nobody-known", "x"), -1);
    EXPECT_EQ(smbLastError(), SMBLIBE_GuestOnly);
    // The server reported no error here; the client itself turned the guest logon into a failure,
    // so no class or code may be left over.
    EXPECT_EQ(smbLastSmbError(), 0u);
    smbDisconnect(con);

    SmbScript old;
    // Index 0 is in our list, so the negotiate succeeds and the refusal has to come from smbLogon.
    old.negotiate = lmNegotiate(0, 3); // "PC NETWORK PROGRAM 1.0"
    TestPeer oldPeer([&](int fd) { old.run(fd); });
    con = negotiated(oldPeer);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(smbLogon(con, "fred", "x", "D", false), -1);
    EXPECT_EQ(smbLastError(), SMBLIBE_ProtLow);
    EXPECT_TRUE(old.seenSetup.empty()); // refused before anything was sent
    smbDisconnect(con);
}

TEST(SmbLib, LowerLayerFailuresAreNegative)
{
    int port;
    {
        // Borrows a port number from a listener that serves no connection. Leaving the block
        // closes the listener, so the connect below is refused.
        TestPeer gone([](int) {}, 0);
        port = gone.port();
    }
    EXPECT_EQ(smbConnectServer("127.0.0.1", "D", true, port), nullptr);
    EXPECT_EQ(smbLastError(), -SMBLIBE_CallFailed);
    char text[512];
    // A negative code yields three parts: the SMB text, the NetBIOS layer's last error and the
    // errno text.
    EXPECT_STREQ(smbErrorText(smbLastError(), text, sizeof(text)),
                 "The attempt to call the remote server failed. See protocol error info.\n\t"
                 "RFCNBE_ConnectFailed: Connection failed. See errno.\n\terrno:Connection refused");
    EXPECT_STREQ(smbErrorText(99, text, sizeof(text)), "No such error code.");

    // A server that hangs up instead of answering the session setup.
    SmbScript s;
    s.negotiate = ntNegotiate(10, 3);
    s.hangUpAtSetup = true;
    TestPeer peer([&](int fd) { s.run(fd); });
    smbConnection *con = negotiated(peer);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(smbLogon(con, "fred", "x", "D", false), -1);
    EXPECT_EQ(smbLastError(), -SMBLIBE_RecvFailed);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_ConGone);
    smbDisconnect(con);
}
