#include "rfcnb.h"

#include "stream_steps_testlib.h"
#include "testpeer.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>
#include <string>

// Builds the expected 34-byte wire form on its own, so the client's encoder is not checked against
// itself: a length byte of 32, two letters for each of the 16 name bytes, and a zero byte. Each
// half-byte is added to 'A', so 'D' (0x44) becomes "EE" and a blank (0x20) becomes "CA".
static std::string encodedName(const std::string &name)
{
    std::string padded = name.substr(0, 16);
    padded.resize(16, ' ');
    std::string out(1, (char)32);
    for (unsigned char b : padded) {
        out += (char)('A' + (b >> 4));
        out += (char)('A' + (b & 0x0F));
    }
    return out + '\0';
}

// Answers the session request with a positive response, recording it.
static void acceptSession(int fd, std::string *request)
{
    *request = peerRead(fd, 72);
    peerWrite(fd, peerPacket(RFCNB_POSITIVE_RESPONSE, ""));
}

// Joins the fragments until stored bytes are collected. The last one used gives only what is still
// due, so buffer space beyond the message never reaches the comparison.
static std::string chainText(rfcnbFragment *chain, int stored)
{
    std::string s;
    for (rfcnbFragment *f = chain; f && (int)s.size() < stored; f = f->next)
        s.append((const char *)f->data, std::min(f->len, stored - (int)s.size()));
    return s;
}

TEST(Rfcnb, SessionRequestCarriesBothNamesEncoded)
{
    static const struct {
        const char *called, *calling;
        // clang-format off
    } cases[] = {
        {"DC1", "CLIENT"},
        {"AVERYLONGSERVERNAME", "C"}, // cut at 16 bytes
    };
    // clang-format on
    for (const auto &c : cases) {
        // Declared before the peer, so it outlives the lambda that writes to it.
        std::string request;
        TestPeer peer([&](int fd) { acceptSession(fd, &request); });
        rfcnbConnection *con = rfcnbCall(c.called, c.calling, "127.0.0.1", peer.port());
        ASSERT_NE(con, nullptr) << rfcnbErrorText();
        rfcnbHangup(con);
        // 4 header bytes plus two encoded names of 34 bytes each.
        ASSERT_EQ(request.size(), 72u);
        // The length 0x44 is 68, the two names without the header.
        EXPECT_EQ(request.substr(0, 4), std::string("\x81\0\0\x44", 4));
        EXPECT_EQ(request.substr(4, 34), encodedName(c.called));
        EXPECT_EQ(request.substr(38, 34), encodedName(c.calling));
    }
    // A short name is blank-padded: its last byte encodes 0x20.
    EXPECT_EQ(encodedName("DC1").substr(31, 2), "CA");
}

TEST(Rfcnb, NegativeResponsesNameTheirReason)
{
    // 0x42 stands for a byte with no rejection code of its own; it must come back as a protocol
    // error rather than as an unspecified rejection.
    static const struct {
        int errorByte;
        int code;
        // clang-format off
    } cases[] = {
        {0x80, RFCNBE_CallRejNLOCN}, {0x81, RFCNBE_CallRejNLFCN}, {0x82, RFCNBE_CallRejCNNP},
        {0x83, RFCNBE_CallRejInfRes}, {0x8F, RFCNBE_CallRejUnSpec}, {0x42, RFCNBE_ProtErr},
    };
    // clang-format on
    for (const auto &c : cases) {
        TestPeer peer([&](int fd) {
            peerRead(fd, 72);
            peerWrite(fd, peerPacket(RFCNB_NEGATIVE_RESPONSE, std::string(1, (char)c.errorByte)));
        });
        EXPECT_EQ(rfcnbCall("DC", "ME", "127.0.0.1", peer.port()), nullptr);
        EXPECT_EQ(rfcnbLastError(), c.code) << std::hex << c.errorByte;
    }
    TestPeer peer([](int fd) {
        peerRead(fd, 72);
        peerWrite(fd, peerPacket(RFCNB_NEGATIVE_RESPONSE, "\x82"));
    });
    EXPECT_EQ(rfcnbCall("DC", "ME", "127.0.0.1", peer.port()), nullptr);
    // No errno line follows the text, because a rejection involves no failed system call.
    EXPECT_STREQ(rfcnbErrorText(), "RFCNBE_CallRejCNNP: Call rejected. Called name not present.");
}

static std::string retargetTo(int port)
{
    std::string body = std::string("\x7f\0\0\x01", 4);
    body += (char)(port >> 8);
    body += (char)port;
    return peerPacket(RFCNB_RETARGET_RESPONSE, body);
}

TEST(Rfcnb, RetargetCallsTheNewAddressAndPort)
{
    std::string request;
    // The target must exist before the first server, whose answer contains the target's port.
    TestPeer target([&](int fd) { acceptSession(fd, &request); });
    TestPeer first([&](int fd) {
        peerRead(fd, 72);
        peerWrite(fd, retargetTo(target.port()));
    });
    rfcnbConnection *con = rfcnbCall("DC", "ME", "127.0.0.1", first.port());
    ASSERT_NE(con, nullptr) << rfcnbErrorText();
    EXPECT_EQ(con->retargets, 1);
    // The address first called is recorded too, so one retarget gives two entries, the new one
    // last.
    ASSERT_EQ(con->tried.size(), 2u);
    EXPECT_EQ(con->tried[1].port, target.port());
    EXPECT_EQ(request.substr(4, 34), encodedName("DC")); // the request went again
    rfcnbHangup(con);
}

TEST(Rfcnb, RetargetsNeverRevisitAnAddress)
{
    // Two servers sending the caller to each other.
    int portA = 0, portB = 0, callsA = 0;
    // The lambda reads portB when it runs, not when it is created, so the port can be filled in
    // later, once the second peer exists; the call starts only after both are known.
    TestPeer a([&](int fd) {
        ++callsA;
        peerRead(fd, 72);
        peerWrite(fd, retargetTo(portB));
    });
    portA = a.port();
    TestPeer b([&](int fd) {
        peerRead(fd, 72);
        peerWrite(fd, retargetTo(portA));
    });
    portB = b.port();
    EXPECT_EQ(rfcnbCall("DC", "ME", "127.0.0.1", portA), nullptr);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_ProtErr);
    // A sends the caller to B, and B's pointer back to A is refused without a second connection to
    // A.
    EXPECT_EQ(callsA, 1);
}

TEST(Rfcnb, RetargetChainIsBounded)
{
    // Ten distinct servers, each retargeting to the next: the ninth retarget
    // is refused before the tenth server is called.
    const int n = 10;
    // One spare entry stays 0, so the last server's lambda can read ports[i + 1] inside the array.
    int ports[n + 1] = {};
    int called[n] = {};
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = n - 1; i >= 0; --i) {
        peers.push_back(std::make_unique<TestPeer>([&, i](int fd) {
            ++called[i];
            peerRead(fd, 72);
            peerWrite(fd, retargetTo(ports[i + 1]));
        }));
        ports[i] = peers.back()->port();
    }
    EXPECT_EQ(rfcnbCall("DC", "ME", "127.0.0.1", ports[0]), nullptr);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_ProtErr);
    // Server 0 is called directly and servers 1 to 8 through the eight allowed retargets; server 9
    // must stay at 0 calls.
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(called[i], i <= RFCNB_MAX_RETARGETS ? 1 : 0) << i;
}

TEST(Rfcnb, MessagesCrossFragmentsAndReadsBothWays)
{
    std::string seen;
    TestPeer peer([&](int fd) {
        std::string ignored;
        acceptSession(fd, &ignored);
        // Waits for the whole client message, header and 11 bytes, before anything is sent back.
        seen = peerRead(fd, 4 + 11);
        // A keep-alive first, then the message in three pieces, each read
        // on its own.
        std::string msg = peerPacket(RFCNB_SESSION_MESSAGE, "abcdefghijklmnopq");
        // The 21-byte packet is split after 6 and 13 bytes: the header with "ab", then "cdefghi",
        // then "jklmnopq". The cuts fall in other places than the client's fragment borders at 5
        // and 10.
        EXPECT_TRUE(streamsteps::writeInSteps(fd, {peerPacket(RFCNB_KEEP_ALIVE, ""), msg.substr(0, 6), msg.substr(6, 7),
                                                   msg.substr(13)}));
    });
    rfcnbConnection *con = rfcnbCall("DC", "ME", "127.0.0.1", peer.port());
    ASSERT_NE(con, nullptr);

    rfcnbFragment *out = rfcnbAllocFragment(5);
    out->next = rfcnbAllocFragment(10);
    memcpy(out->data, "hello", 5);
    memcpy(out->next->data, " world....", 10);
    EXPECT_EQ(rfcnbSend(con, out, 11), 11); // the second fragment is cut
    rfcnbFreeFragments(out);

    // The 17 bytes fill the fragments as 5, 5 and 7, leaving the last one partly used.
    rfcnbFragment *in = rfcnbAllocFragment(5);
    in->next = rfcnbAllocFragment(5);
    in->next->next = rfcnbAllocFragment(100);
    int got = rfcnbRecv(con, in, 4 + 110);
    EXPECT_EQ(got, 17);
    EXPECT_EQ(chainText(in, got), "abcdefghijklmnopq");
    rfcnbFreeFragments(in);
    rfcnbHangup(con);
    // The header carries 11 (0x0b), the length asked for, not the 15 bytes the chain holds.
    EXPECT_EQ(seen, std::string("\0\0\0\x0bhello world", 15));
}

TEST(Rfcnb, LengthUsesTheSeventeenthBit)
{
    const int big = 70000;
    std::string header, body;
    TestPeer peer([&](int fd) {
        std::string ignored;
        acceptSession(fd, &ignored);
        header = peerRead(fd, 4);
        body = peerRead(fd, big);
        peerWrite(fd, peerPacket(RFCNB_SESSION_MESSAGE, std::string(big, 'y')));
    });
    rfcnbConnection *con = rfcnbCall("DC", "ME", "127.0.0.1", peer.port());
    ASSERT_NE(con, nullptr);
    // One byte more than the length field can express, so the first send must be refused. The
    // buffer then serves for the valid send and for the answer.
    rfcnbFragment *f = rfcnbAllocFragment(RFCNB_MAX_LENGTH + 1);
    memset(f->data, 'x', (size_t)f->len);
    EXPECT_EQ(rfcnbSend(con, f, RFCNB_MAX_LENGTH + 1), -1);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_BadParam);
    EXPECT_EQ(rfcnbSend(con, f, big), big);
    EXPECT_EQ(rfcnbRecv(con, f, 4 + f->len), big);
    EXPECT_EQ(std::string((const char *)f->data, big), std::string(big, 'y'));
    rfcnbFreeFragments(f);
    rfcnbHangup(con);
    // The peer's first four bytes belong to the second send, which shows that the refused one put
    // nothing on the wire. The flags byte holds 1 for 65536 and the length field 0x1170 for the
    // other 4464.
    EXPECT_EQ(header, std::string("\x00\x01\x11\x70", 4)); // 70000 = 0x11170
    EXPECT_EQ(body.size(), (size_t)big);
}

TEST(Rfcnb, LongMessageIsCutAndTheRestDropped)
{
    TestPeer peer([&](int fd) {
        std::string ignored;
        acceptSession(fd, &ignored);
        // 270 bytes in all; the two letters show exactly where the cut falls.
        peerWrite(fd, peerPacket(RFCNB_SESSION_MESSAGE, std::string(20, 'a') + std::string(250, 'b')));
        peerWrite(fd, peerPacket(RFCNB_SESSION_MESSAGE, "next"));
    });
    rfcnbConnection *con = rfcnbCall("DC", "ME", "127.0.0.1", peer.port());
    ASSERT_NE(con, nullptr);
    rfcnbFragment *f = rfcnbAllocFragment(64);
    EXPECT_EQ(rfcnbRecv(con, f, 4 + 20), 20); // the length given bounds it below the fragment
    EXPECT_EQ(std::string((const char *)f->data, 20), std::string(20, 'a'));
    // "next" arrives intact only if exactly the 250 bytes left over were dropped.
    EXPECT_EQ(rfcnbRecv(con, f, 4 + 64), 4);
    EXPECT_EQ(std::string((const char *)f->data, 4), "next");
    rfcnbFreeFragments(f);
    rfcnbHangup(con);
}

TEST(Rfcnb, FailuresLeaveTheirCodeAndSystemError)
{
    // Nothing listens on a port just freed.
    int port;
    {
        // The inner scope destroys the peer, leaving a port number that was valid a moment ago.
        TestPeer closed([](int) {}, 0);
        port = closed.port();
    }
    EXPECT_EQ(rfcnbCall("DC", "ME", "127.0.0.1", port), nullptr);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_ConnectFailed);
    EXPECT_STREQ(rfcnbErrorText(), "RFCNBE_ConnectFailed: Connection failed. See errno.\n\terrno:Connection refused");

    // Reads the request and ends without answering.
    TestPeer hangup([](int fd) { peerRead(fd, 72); });
    EXPECT_EQ(rfcnbCall("DC", "ME", "127.0.0.1", hangup.port()), nullptr);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_ConGone);

    rfcnbFragment *f = rfcnbAllocFragment(8);
    // A null connection is reported as an error, not dereferenced.
    EXPECT_EQ(rfcnbRecv(nullptr, f, 12), -1);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_BadHandle);
    TestPeer peer([](int fd) {
        std::string ignored;
        acceptSession(fd, &ignored);
        // The client sends nothing more, so this read holds the session open until the hang-up.
        peerRead(fd, 1);
    });
    rfcnbConnection *con = rfcnbCall("DC", "ME", "127.0.0.1", peer.port());
    ASSERT_NE(con, nullptr);
    // 3 is less than the 4 header bytes the length has to count.
    EXPECT_EQ(rfcnbRecv(con, f, 3), -1);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_BadParam);
    rfcnbHangup(con);
    rfcnbFreeFragments(f);
}

TEST(Rfcnb, SilentServerTimesOut)
{
    rfcnbSetTimeout(300);
    TestPeer silent([](int fd) { peerRead(fd, 1000); }); // holds the call open, says nothing
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rfcnbCall("DC", "ME", "127.0.0.1", silent.port()), nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    // Reset before the checks, so later tests wait without a limit again even if one of these
    // fails.
    rfcnbSetTimeout(0);
    EXPECT_EQ(rfcnbLastError(), RFCNBE_Timeout);
    EXPECT_STREQ(rfcnbErrorText(), "RFCNBE_Timeout: IO Operation timed out ...");
    // The lower bound leaves some slack below 300 ms; the upper one only shows that the wait was
    // bounded.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
}
