/*
 * Tests the clamd client's protocol code without opening a socket: reading the address setting,
 * building the request's bytes, finding the end of a reply and turning it into an outcome. The
 * tests stand in the order a scan would use those steps. A received reply goes through
 * frameClamdReply first, which drops its ending NUL, so the replies given to interpretClamdReply
 * here carry none. The tables compare complete strings, so the wording, quoting and cutting of
 * every listed failure is fixed too, not just its kind. The tests share no state and can run in
 * any order.
 */
#include "clamd_protocol.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Kind = ClamdOutcome;
using namespace std::string_literals;

// Joins kind and detail for the failure messages: a mismatch in the outcome alone would not tell
// which reason came with it.
std::string shown(const ClamdAnswer& answer) {
  return std::string(clamdOutcomeName(answer.Outcome)) + "(" + answer.Detail + ")";
}

// == the setting ==

TEST(ParseClamdSetting, Accepted) {
  // Expected fields stand in the order Text, Path, Host, Port, and an address has either a path or
  // a host with its port. Text keeps the entry as it was written while Host loses the brackets:
  // "tcp:[::1]:65535" gives Host "::1". Port stays text, so "03310" keeps its leading zero.
  struct Case {
    const char* setting;
    // In the setting's order, which has to survive parsing because a scan tries the addresses one
    // after the other.
    std::vector<ClamdAddress> addresses;
  } cases[] = {
      {"/run/clamav/clamd.ctl", {{"/run/clamav/clamd.ctl", "/run/clamav/clamd.ctl", "", ""}}},
      {"/a,b", {{"/a,b", "/a,b", "", ""}}},  // one path, whatever it holds
      {"tcp:scan1.example.org:3310",
       {{"tcp:scan1.example.org:3310", "", "scan1.example.org", "3310"}}},
      {"tcp:127.0.0.1:1", {{"tcp:127.0.0.1:1", "", "127.0.0.1", "1"}}},
      {"tcp:[::1]:65535", {{"tcp:[::1]:65535", "", "::1", "65535"}}},
      {"tcp:[2001:db8::7]:3310,tcp:scan_2:3310,tcp:10.1.2.3:03310",
       {{"tcp:[2001:db8::7]:3310", "", "2001:db8::7", "3310"},
        {"tcp:scan_2:3310", "", "scan_2", "3310"},
        {"tcp:10.1.2.3:03310", "", "10.1.2.3", "03310"}}},
  };
  for (const Case& c : cases) {
    std::vector<ClamdAddress> addresses;
    Error err = parseClamdSetting(c.setting, addresses);
    EXPECT_FALSE(err) << c.setting << ": " << err.text();
    // An ASSERT, since the loop below indexes the expected list by the parsed list's size: with
    // one address too many it would read past the end. It leaves the whole test, so later rows do
    // not run either.
    ASSERT_EQ(addresses.size(), c.addresses.size()) << c.setting;
    for (size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_EQ(addresses[i].Text, c.addresses[i].Text) << c.setting;
      EXPECT_EQ(addresses[i].Path, c.addresses[i].Path) << c.setting;
      EXPECT_EQ(addresses[i].Host, c.addresses[i].Host) << c.setting;
      EXPECT_EQ(addresses[i].Port, c.addresses[i].Port) << c.setting;
    }
  }
}

// The start of the setting picks the rule: "/" means one path, "tcp:" a comma-separated list, and
// anything else is neither. In a list the reason quotes just the entry at fault, so
// "tcp:h:1,/run/clamd.ctl" is refused for "/run/clamd.ctl", a path that would do on its own.
// Quoted text is escaped, a newline showing as \x0a.
TEST(ParseClamdSetting, RefusedWithTheReason) {
  // 1 + 107 = 108 bytes, the shortest path that is too long. The reason quotes its first 80 bytes
  // and then "...".
  const std::string longPath = "/" + std::string(107, 's');
  struct Case {
    std::string setting;
    std::string reason;
  } cases[] = {
      {"", "neither a socket's absolute path nor tcp:HOST:PORT: \"\""},
      {"run/clamd.ctl", "neither a socket's absolute path nor tcp:HOST:PORT: \"run/clamd.ctl\""},
      {"unix:/run/clamd.ctl",
       "neither a socket's absolute path nor tcp:HOST:PORT: \"unix:/run/clamd.ctl\""},
      {"TCP:h:1", "neither a socket's absolute path nor tcp:HOST:PORT: \"TCP:h:1\""},
      {longPath, "socket path longer than 107 bytes: \"" + longPath.substr(0, 80) + "...\""},
      {"tcp:h", "no port: \"tcp:h\""},
      {"tcp::3310", "not a host name or IPv4 address: \"tcp::3310\""},
      {"tcp:h:", "not a port from 1 to 65535: \"tcp:h:\""},
      {"tcp:h:0", "not a port from 1 to 65535: \"tcp:h:0\""},
      {"tcp:h:65536", "not a port from 1 to 65535: \"tcp:h:65536\""},
      {"tcp:h:123456", "not a port from 1 to 65535: \"tcp:h:123456\""},
      {"tcp:h:+1", "not a port from 1 to 65535: \"tcp:h:+1\""},
      {"tcp:h:-1", "not a port from 1 to 65535: \"tcp:h:-1\""},
      {"tcp:h:33 10", "not a port from 1 to 65535: \"tcp:h:33 10\""},
      {"tcp:h:http", "not a port from 1 to 65535: \"tcp:h:http\""},
      {"tcp:::1:3310", "an IPv6 address goes in brackets: \"tcp:::1:3310\""},
      {"tcp:fe80::1:3310", "an IPv6 address goes in brackets: \"tcp:fe80::1:3310\""},
      {"tcp:[::1:3310", "not tcp:[IPV6]:PORT: \"tcp:[::1:3310\""},
      {"tcp:[::1]3310", "not tcp:[IPV6]:PORT: \"tcp:[::1]3310\""},
      {"tcp:[scan1]:3310", "not an IPv6 address: \"tcp:[scan1]:3310\""},
      {"tcp:-oops:3310", "not a host name or IPv4 address: \"tcp:-oops:3310\""},
      {"tcp:a b:3310", "not a host name or IPv4 address: \"tcp:a b:3310\""},
      {"tcp:h\n:3310", "not a host name or IPv4 address: \"tcp:h\\x0a:3310\""},
      {"tcp:h:1,", "not tcp:HOST:PORT: \"\""},
      {"tcp:h:1,,tcp:g:2", "not tcp:HOST:PORT: \"\""},
      {"tcp:h:1,/run/clamd.ctl", "not tcp:HOST:PORT: \"/run/clamd.ctl\""},
      {"tcp:h:1, tcp:g:2", "not tcp:HOST:PORT: \" tcp:g:2\""},
  };
  for (const Case& c : cases) {
    // Starts with an address in the list, so that the check for an empty one shows that a refusal
    // clears it. Entries read before the bad one must not stay either: "tcp:h:1,,tcp:g:2" may not
    // leave h behind.
    std::vector<ClamdAddress> addresses{{"left over", "/x", "", ""}};
    Error err = parseClamdSetting(c.setting, addresses);
    EXPECT_EQ(err.text(), c.reason) << c.setting;
    EXPECT_TRUE(addresses.empty()) << c.setting;
  }
}

// == the request ==

// The bytes of a request exactly as clamd reads them.
TEST(ClamdRequest, BytesOnTheWire) {
  // The s suffix keeps the NUL as part of the expected value: "zFILDES" and its NUL make 8 bytes,
  // where a plain literal would be compared up to the NUL only.
  EXPECT_EQ(clamdCommandBytes(ClamdCommand::Fildes), "zFILDES\0"s);
  EXPECT_EQ(clamdCommandBytes(ClamdCommand::Instream), "zINSTREAM\0"s);
  // FILDES: the descriptor travels with one byte, so the connection carries "zFILDES\0\0".
  EXPECT_EQ(
      std::string(clamdCommandBytes(ClamdCommand::Fildes)) + std::string(kClamdDescriptorData),
      "zFILDES\0\0"s);
  // The same four bytes as the header of an empty chunk, the first row below. An empty chunk among
  // the data would therefore end the stream early.
  EXPECT_EQ(kClamdStreamEnd, "\0\0\0\0"s);

  // The rows go over the byte borders (0xff to 0x100) and set the top bit, where a signed shift or
  // a widened char would show. 0x01020304 has four different bytes, so any swap in their order is
  // seen; 256 * 1024 is 0x00040000, hence 00 04 00 00.
  struct Case {
    uint32_t length;
    std::string header;  // big-endian
  } cases[] = {
      {0, "\x00\x00\x00\x00"s},          {1, "\x00\x00\x00\x01"s},
      {0xff, "\x00\x00\x00\xff"s},       {0x100, "\x00\x00\x01\x00"s},
      {256 * 1024, "\x00\x04\x00\x00"s}, {0x01020304, "\x01\x02\x03\x04"s},
      {0x80000000, "\x80\x00\x00\x00"s}, {0xffffffff, "\xff\xff\xff\xff"s},
  };
  for (const Case& c : cases) {
    auto header = clamdChunkHeader(c.length);
    // Built from the iterators, so zero bytes count and a header of another length than four fails
    // as well.
    EXPECT_EQ(std::string(header.begin(), header.end()), c.header) << c.length;
  }
}

// == the reply ==

// Where reading a reply stands, from the bytes received so far and whether clamd closed since.
TEST(FrameClamdReply, WholeIncompleteOversizedAndTruncated) {
  using State = ClamdReplyFrame::State;
  // As many bytes as a reply may have, its NUL included. limit.substr(1) is one byte less: alone
  // it is still incomplete, with a NUL added it is a whole reply that just fits, while the full
  // limit without a NUL is refused at once instead of waiting for more.
  const std::string limit(kClamdReplyLimit, 'A');
  const std::string excerpt = std::string(80, 'A') + "...";
  struct Case {
    const char* name;
    std::string received;
    // Matters only when no end was found: a whole reply stays whole after a close, but what would
    // be incomplete becomes unreadable.
    bool closed;
    State state;
    // The reply for Whole and the reason for Unreadable. Incomplete has neither.
    std::string replyOrFailure;
  } cases[] = {
      {"whole", "fd[3]: OK\0"s, false, State::Whole, "fd[3]: OK"},
      {"whole, then closed", "stream: OK\0"s, true, State::Whole, "stream: OK"},
      {"an end at once", "\0"s, false, State::Whole, ""},
      {"only the first reply counts", "stream: OK\0stream: X FOUND\0"s, false, State::Whole,
       "stream: OK"},
      {"nothing yet", "", false, State::Incomplete, ""},
      {"part of one", "fd[3]: O", false, State::Incomplete, ""},
      {"one byte short of the bound", limit.substr(1), false, State::Incomplete, ""},
      {"its end as the bound's last byte", limit.substr(1) + '\0', false, State::Whole,
       limit.substr(1)},
      {"closed before a reply", "", true, State::Unreadable, "connection closed before a reply"},
      {"closed in mid-reply", "stream: O", true, State::Unreadable,
       "unreadable reply: connection closed in mid-reply: \"stream: O\""},
      {"closed in mid-reply, shown escaped", "fd[1]: \x01\"", true, State::Unreadable,
       "unreadable reply: connection closed in mid-reply: \"fd[1]: \\x01\\\"\""},
      {"the bound without an end", limit, false, State::Unreadable,
       "unreadable reply: no end within 4096 bytes: \"" + excerpt + "\""},
      // Bytes past the bound are never looked at, an end among them included.
      {"an end past the bound", limit + "B\0"s, false, State::Unreadable,
       "unreadable reply: no end within 4096 bytes: \"" + excerpt + "\""},
  };
  for (const Case& c : cases) {
    ClamdReplyFrame frame = frameClamdReply(c.received, c.closed);
    EXPECT_EQ(frame.Progress, c.state) << c.name;
    // The field that does not belong to the state must be empty, so a caller cannot take a failure
    // for a reply. An empty reply is still Whole here; it is interpretClamdReply that refuses it.
    EXPECT_EQ(frame.Reply, c.state == State::Whole ? c.replyOrFailure : "") << c.name;
    EXPECT_EQ(frame.Failure, c.state == State::Unreadable ? c.replyOrFailure : "") << c.name;
  }
}

// The subject has to fit the command: "fd[" digits "]" for FILDES, "stream" for INSTREAM. A
// verdict under the other command's subject is refused, as is one with a different case or an
// extra space. An ERROR needs no subject, as "INSTREAM size limit exceeded. ERROR" shows, but it
// needs some text before it.
TEST(InterpretClamdReply, EveryKindAndNothingElse) {
  // 7 + 100 = 107 bytes, so the excerpt holds the subject, 73 of the x's and "...".
  const std::string longReply = "fd[5]: " + std::string(100, 'x');
  struct Case {
    ClamdCommand command;
    std::string reply;
    Kind kind;
    // Empty when clean, the signature when found, the limit's name without its prefix when one was
    // exceeded, and otherwise the reason, with unprintable bytes escaped.
    std::string detail;
  } cases[] = {
      {ClamdCommand::Fildes, "fd[12]: OK", Kind::Clean, ""},
      {ClamdCommand::Instream, "stream: OK", Kind::Clean, ""},
      {ClamdCommand::Fildes, "fd[12]: Probe.Body.UNOFFICIAL FOUND", Kind::Found,
       "Probe.Body.UNOFFICIAL"},
      {ClamdCommand::Instream, "stream: Win.Test.EICAR_HDB-1 FOUND", Kind::Found,
       "Win.Test.EICAR_HDB-1"},
      {ClamdCommand::Fildes, "fd[7]: Heuristics.Limits.Exceeded.MaxFileSize FOUND",
       Kind::LimitExceeded, "MaxFileSize"},
      {ClamdCommand::Instream, "stream: Heuristics.Limits.Exceeded.MaxRecursion FOUND",
       Kind::LimitExceeded, "MaxRecursion"},
      // A limit's prefix with no limit after it is no limit's name.
      {ClamdCommand::Fildes, "fd[7]: Heuristics.Limits.Exceeded. FOUND", Kind::Found,
       "Heuristics.Limits.Exceeded."},
      {ClamdCommand::Fildes, "fd[12]: Not a regular file ERROR", Kind::Failed,
       "Not a regular file"},
      {ClamdCommand::Instream, "INSTREAM size limit exceeded. ERROR", Kind::Failed,
       "INSTREAM size limit exceeded."},
      {ClamdCommand::Fildes, "fd[3]: bad\ttab ERROR", Kind::Failed, "bad\\x09tab"},
      {ClamdCommand::Fildes, "UNKNOWN COMMAND", Kind::Failed, "unknown command FILDES"},
      {ClamdCommand::Instream, "UNKNOWN COMMAND", Kind::Failed, "unknown command INSTREAM"},
      // Strict: whatever is not one of the above is no verdict.
      {ClamdCommand::Fildes, "stream: OK", Kind::Failed, "unreadable reply: \"stream: OK\""},
      {ClamdCommand::Instream, "fd[12]: OK", Kind::Failed, "unreadable reply: \"fd[12]: OK\""},
      {ClamdCommand::Fildes, "OK", Kind::Failed, "unreadable reply: \"OK\""},
      {ClamdCommand::Fildes, "fd[]: OK", Kind::Failed, "unreadable reply: \"fd[]: OK\""},
      {ClamdCommand::Fildes, "fd[x]: OK", Kind::Failed, "unreadable reply: \"fd[x]: OK\""},
      {ClamdCommand::Fildes, "fd[1]:OK", Kind::Failed, "unreadable reply: \"fd[1]:OK\""},
      {ClamdCommand::Fildes, "fd[1]: OK ", Kind::Failed, "unreadable reply: \"fd[1]: OK \""},
      {ClamdCommand::Fildes, "fd[1]: ok", Kind::Failed, "unreadable reply: \"fd[1]: ok\""},
      {ClamdCommand::Fildes, "fd[1]: OK\n", Kind::Failed, "unreadable reply: \"fd[1]: OK\\x0a\""},
      {ClamdCommand::Instream, "stream: OK\nstream: X FOUND", Kind::Failed,
       "unreadable reply: \"stream: OK\\x0astream: X FOUND\""},
      {ClamdCommand::Fildes, "fd[1]:  FOUND", Kind::Failed, "unreadable reply: \"fd[1]:  FOUND\""},
      {ClamdCommand::Fildes, "fd[1]: two words FOUND", Kind::Failed,
       "unreadable reply: \"fd[1]: two words FOUND\""},
      {ClamdCommand::Fildes, "FOUND", Kind::Failed, "unreadable reply: \"FOUND\""},
      {ClamdCommand::Fildes, "Sig FOUND", Kind::Failed, "unreadable reply: \"Sig FOUND\""},
      {ClamdCommand::Fildes, "ERROR", Kind::Failed, "unreadable reply: \"ERROR\""},
      {ClamdCommand::Fildes, "fd[1]: ERROR", Kind::Failed, "unreadable reply: \"fd[1]: ERROR\""},
      {ClamdCommand::Fildes, "PONG", Kind::Failed, "unreadable reply: \"PONG\""},
      {ClamdCommand::Fildes, "", Kind::Failed, "unreadable reply: \"\""},
      {ClamdCommand::Fildes, "fd[1]: \"q\" \\ \xff", Kind::Failed,
       "unreadable reply: \"fd[1]: \\\"q\\\" \\\\ \\xff\""},
      {ClamdCommand::Fildes, longReply, Kind::Failed,
       "unreadable reply: \"" + longReply.substr(0, 80) + "...\""},
  };
  for (const Case& c : cases) {
    // Leaves out how the request ended. The Clean rows hold only because the default counts it as
    // whole.
    ClamdAnswer answer = interpretClamdReply(c.reply, c.command);
    EXPECT_EQ(answer.Outcome, c.kind) << c.reply << " gave " << shown(answer);
    EXPECT_EQ(answer.Detail, c.detail) << c.reply;
  }
}

// Only errors and limits may come before the request's end: a clean reply to a cut request is a
// verdict on part of the file, and fails.
TEST(InterpretClamdReply, ACutRequestIsNeverClean) {
  // A signature found in a part is still found, so FOUND keeps its meaning on a cut request.
  // "stream: OK maybe" is reported as unreadable and not as early: the reply must first be a valid
  // OK to get the reason for a cut request.
  struct Case {
    ClamdCommand command;
    std::string reply;
    Kind kind;
    std::string detail;
  } cases[] = {
      {ClamdCommand::Instream, "stream: OK", Kind::Failed, "answered before the end of the stream"},
      {ClamdCommand::Fildes, "fd[4]: OK", Kind::Failed, "answered before the end of the request"},
      {ClamdCommand::Instream, "INSTREAM size limit exceeded. ERROR", Kind::Failed,
       "INSTREAM size limit exceeded."},
      {ClamdCommand::Instream, "stream: Heuristics.Limits.Exceeded.MaxFileSize FOUND",
       Kind::LimitExceeded, "MaxFileSize"},
      {ClamdCommand::Instream, "stream: Win.Test.EICAR_HDB-1 FOUND", Kind::Found,
       "Win.Test.EICAR_HDB-1"},
      {ClamdCommand::Instream, "stream: OK maybe", Kind::Failed,
       "unreadable reply: \"stream: OK maybe\""},
  };
  for (const Case& c : cases) {
    ClamdAnswer answer = interpretClamdReply(c.reply, c.command, ClamdRequestEnd::Cut);
    EXPECT_EQ(answer.Outcome, c.kind) << c.reply << " gave " << shown(answer);
    EXPECT_EQ(answer.Detail, c.detail) << c.reply;
    // The same reply to the whole request differs only where it was clean.
    ClamdAnswer whole = interpretClamdReply(c.reply, c.command, ClamdRequestEnd::Whole);
    // Skips the two OK rows, which are Clean for the whole request and Failed for the cut one. In
    // the other four the cut may change neither outcome nor detail.
    if (whole.Outcome != Kind::Clean) {
      EXPECT_EQ(whole.Outcome, answer.Outcome) << c.reply;
      EXPECT_EQ(whole.Detail, answer.Detail) << c.reply;
    }
  }
}

}  // namespace
