// The wire's writers and readers.

#include "uKX_Nats_Wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Compares what the wire functions write with exact text, and what they read with the fields
// expected. A message is a run of name=value fields parted by the character 0x1D. The reply inbox
// keeps only the letters and digits of the name and ID here, so "al-ice" becomes "alice" and the
// GUID loses its braces and hyphens. A message without a request subject, such as msgBroker, gives
// an empty string.
TEST(Wire, RequestsBeginWithTheProtocolAndRepliesFindTheirSubject)
{
    const std::string request =
        kx_nats::WriteRequest(msgLogin, "{S}", "{C}", std::chrono::system_clock::time_point(), {});
    // The literal is split after \x1D because a hex escape takes in every hex digit that follows,
    // and the F of FromClientID is one.
    const std::string head = "Protocol=1\x1DMsgType=msgLogin\x1DSenderID={S}\x1D"
                             "FromClientID={C}\x1DTimeStamps=";
    EXPECT_EQ(request.substr(0, head.size()), head);
    const kx_nats::TReplyInbox inbox(u"al-ice", u"{6F9619FF-8B86-4011-B42D-00C04FC964FF}");
    EXPECT_EQ(inbox.Wildcard(), "kx.reply.alice.6F9619FF8B864011B42D00C04FC964FF.*");
    EXPECT_EQ(kx_nats::TokenOf(inbox.Subject("1f")), "1f");
    EXPECT_EQ(kx_nats::RequestSubject(msgClientList), "kx.req.clientlist");
    EXPECT_EQ(kx_nats::RequestSubject(msgBroker), "");
}

// Names are read without regard to case everywhere: a service that writes
// "timestamps=" still gets the receipt stamp appended.
TEST(Wire, ReceiptGoesToTimeStampsInAnyCase)
{
    const TKX_String text = kx_nats::ReplyText("msgtype=msgLogin\x1Dtimestamps=A;B\x1Dsenderid=x", "R");
    EXPECT_EQ(text.ToUtf8(), "msgtype=msgLogin\x1Dtimestamps=A;B;R\x1Dsenderid=x");
}

// The wire writes stamps and text by hand, for speed: they must come out as
// msglib's FormatUtc and TKX_String::ToUtf8 write them.
TEST(Wire, StampsAndTextAsMsgLibWritesThem)
{
    using std::chrono::system_clock;
    // Microseconds since 1970, at the edges of the calendar: the epoch, 29 February 2000 with a
    // fraction, the last microsecond of 2023, a fraction with leading zeros, and the last
    // microsecond of 28 February 2100, a year without a leap day.
    for (const int64_t us : {int64_t(0), int64_t(951782400123456), int64_t(1704067199999999), int64_t(1718000000000001),
                             int64_t(4107542399999999)}) {
        const system_clock::time_point at{std::chrono::microseconds(us)};
        EXPECT_EQ(kx_nats::StampUtf8(at), TKX_String(kx_msglib::FormatUtc(at)).ToUtf8()) << us;
    }
    // One character for each UTF-8 length from 1 to 4 bytes, then a high surrogate followed by x
    // and a low one at the end, neither of which has a partner.
    const std::u16string id = u"a\u00E9\u20AC\U0001F600\xD800x\xDC00";
    EXPECT_EQ(kx_nats::WritePresence(u"FromClientID", id, false),
              "Protocol=1\x1D"
              "FromClientID="
                  + TKX_String(id).ToUtf8() + "\x1DState=alive");
}

TEST(Wire, PresenceRoundTrips)
{
    const std::string payload = kx_nats::WritePresence(u"FromClientID", u"{C}", true);
    EXPECT_EQ(payload,
              "Protocol=1\x1D"
              "FromClientID={C}\x1DState=gone");
    const kx_nats::TPresenceIn in = kx_nats::ReadPresence("state=GONE\x1D"
                                                          "fromclientid={C}",
                                                          u"FromClientID");
    EXPECT_EQ(in.ID, u"{C}");
    EXPECT_TRUE(in.Gone);
}

} // namespace
