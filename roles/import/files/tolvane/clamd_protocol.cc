/*
 * Turns the clamd setting into addresses, builds the fixed bytes of a request, and reduces the
 * bytes of a reply to an outcome. A reply is handled in two steps: frameClamdReply looks for its
 * end in what has been received so far, and interpretClamdReply then reads the text it cut out,
 * through answerTo. Nothing here does I/O or keeps state between calls, so the caller holds the
 * receive buffer and knows whether the request was sent whole. Text from the setting or from clamd
 * is escaped before it goes into an error or a failure's detail; a signature's or limit's name is
 * checked to be printable instead.
 */
#include "clamd_protocol.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kLimitPrefix = "Heuristics.Limits.Exceeded.";

Error reason(std::string text) {
  return Error::failure(std::move(text));
}

std::string quoted(std::string_view text) {
  return "\"" + escapedExcerpt(text) + "\"";
}

// == the setting ==

bool isPort(std::string_view text) {
  // Five digits at most keep value at 99999 or less, so the sum below cannot overflow. Leading
  // zeros pass: "00080" counts as 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Letters, digits, '-', '_' and '.': what names and IPv4 addresses are written with. It keeps
// anything that could read as an option or a second address away from the resolver and the log.
bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool isIpv6(std::string_view text) {
  in6_addr address;
  // inet_pton needs a NUL-terminated string, which a view does not promise, hence the copy.
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

Error parseTcpAddress(std::string_view item, ClamdAddress& address) {
  if (!item.starts_with(kTcpPrefix)) return reason("not tcp:HOST:PORT: " + quoted(item));
  std::string_view rest = item.substr(kTcpPrefix.size());
  std::string_view host, port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    // With nothing after the bracket, close + 1 equals rest.size(), where substr gives an empty
    // view instead of throwing, so "tcp:[::1]" is refused here.
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") {
      return reason("not tcp:[IPV6]:PORT: " + quoted(item));
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    if (!isIpv6(host)) return reason("not an IPv6 address: " + quoted(item));
  } else {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return reason("no port: " + quoted(item));
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // Tested before the host, so that an address such as "tcp:::1:3310", whose host would come out
    // empty, gets the hint about brackets.
    if (port.find(':') != std::string_view::npos) {
      return reason("an IPv6 address goes in brackets: " + quoted(item));
    }
    if (!isHostName(host)) return reason("not a host name or IPv4 address: " + quoted(item));
  }
  if (!isPort(port)) return reason("not a port from 1 to 65535: " + quoted(item));
  // The empty Path is what makes isUnix() false for this address.
  address = ClamdAddress{std::string(item), "", std::string(host), std::string(port)};
  return {};
}

// == the reply ==

// A signature's name as clamd writes it: printable, without spaces.
bool isSignatureName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The reply after its subject ("fd[N]: " or "stream: "), or nothing when it names none.
std::optional<std::string_view> afterSubject(std::string_view reply, ClamdCommand command) {
  if (command == ClamdCommand::Instream) {
    constexpr std::string_view subject = "stream: ";
    if (!reply.starts_with(subject)) return std::nullopt;
    return reply.substr(subject.size());
  }
  if (!reply.starts_with("fd[")) return std::nullopt;
  size_t digitsEnd = reply.find_first_not_of("0123456789", 3);
  // For "fd[10]: OK" digitsEnd is 5 and the body starts at 8. The npos test must come before
  // substr, which throws on a position past the end. The number itself is not compared with
  // anything.
  if (digitsEnd == 3 || digitsEnd == std::string_view::npos ||
      reply.substr(digitsEnd, 3) != "]: ") {
    return std::nullopt;
  }
  return reply.substr(digitsEnd + 3);
}

ClamdAnswer failed(std::string detail) {
  return {ClamdOutcome::Failed, std::move(detail)};
}

ClamdAnswer answerTo(std::string_view reply, ClamdCommand command) {
  if (reply == "UNKNOWN COMMAND") {
    return failed(command == ClamdCommand::Fildes ? "unknown command FILDES"
                                                  : "unknown command INSTREAM");
  }
  std::optional<std::string_view> body = afterSubject(reply, command);
  if (body && *body == "OK") return {ClamdOutcome::Clean, ""};
  constexpr std::string_view found = " FOUND", error = " ERROR";
  if (body && body->ends_with(found)) {
    std::string_view name = body->substr(0, body->size() - found.size());
    // A name that is empty or holds a space falls through, and the reply ends as unreadable, which
    // still fails the scan.
    if (isSignatureName(name)) {
      // The bare prefix with no limit after it is reported as Found, so LimitExceeded never has an
      // empty Detail.
      if (name.starts_with(kLimitPrefix) && name.size() > kLimitPrefix.size()) {
        return {ClamdOutcome::LimitExceeded, std::string(name.substr(kLimitPrefix.size()))};
      }
      return {ClamdOutcome::Found, std::string(name)};
    }
  }
  // An error fails the scan whatever it says, so its subject may be missing (as in
  // "INSTREAM size limit exceeded. ERROR").
  std::string_view message = body ? *body : reply;
  if (message.size() > error.size() && message.ends_with(error)) {
    return failed(escapedExcerpt(message.substr(0, message.size() - error.size())));
  }
  return failed("unreadable reply: " + quoted(reply));
}

}  // namespace

Error parseClamdSetting(std::string_view setting, std::vector<ClamdAddress>& addresses) {
  addresses.clear();
  if (setting.starts_with('/')) {
    // sun_path must also hold the terminating NUL, so a path of exactly its size is already too
    // long: with 108 bytes, as on Linux, 107 is the longest accepted.
    if (setting.size() >= sizeof(sockaddr_un::sun_path)) {
      return reason("socket path longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                    " bytes: " + quoted(setting));
    }
    addresses.push_back(ClamdAddress{std::string(setting), std::string(setting), "", ""});
    return {};
  }
  if (!setting.starts_with(kTcpPrefix)) {
    return reason("neither a socket's absolute path nor tcp:HOST:PORT: " + quoted(setting));
  }
  // Collected apart, so that a bad item after good ones leaves addresses empty.
  std::vector<ClamdAddress> parsed;
  for (size_t start = 0;;) {
    size_t comma = setting.find(',', start);
    ClamdAddress address;
    // On the last item comma is npos, and the huge count is clamped to the end of the setting. A
    // trailing comma yields an empty item, which parseTcpAddress refuses.
    if (Error err = parseTcpAddress(setting.substr(start, comma - start), address)) return err;
    parsed.push_back(std::move(address));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  addresses = std::move(parsed);
  return {};
}

std::string_view clamdCommandBytes(ClamdCommand command) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL in the length (8 bytes for FILDES); a view made from a plain char
  // pointer would stop before it.
  return command == ClamdCommand::Fildes ? "zFILDES\0"sv : "zINSTREAM\0"sv;
}

std::array<char, kClamdChunkHeaderSize> clamdChunkHeader(uint32_t length) {
  std::array<char, kClamdChunkHeaderSize> header;
  // Fills from the last byte backwards, lowest bits first: 1000 (0x3e8) becomes 00 00 03 e8.
  for (size_t i = header.size(); i-- > 0; length >>= 8) {
    header[i] = static_cast<char>(length & 0xff);
  }
  return header;
}

ClamdReplyFrame frameClamdReply(std::string_view received, bool closed) {
  using State = ClamdReplyFrame::State;
  std::string_view looked = received.substr(0, kClamdReplyLimit);
  // Looked for before closed is considered, since a complete reply stays valid when the connection
  // closes right after it. The Reply returned points into received, so that buffer must outlive
  // it.
  if (size_t end = looked.find('\0'); end != std::string_view::npos) {
    return {State::Whole, looked.substr(0, end), ""};
  }
  if (closed) {
    if (looked.empty()) return {State::Unreadable, {}, "connection closed before a reply"};
    return {State::Unreadable,
            {},
            "unreadable reply: connection closed in mid-reply: " + quoted(looked)};
  }
  if (looked.size() == kClamdReplyLimit) {
    return {State::Unreadable,
            {},
            "unreadable reply: no end within " + std::to_string(kClamdReplyLimit) +
                " bytes: " + quoted(looked)};
  }
  return {};
}

ClamdAnswer interpretClamdReply(std::string_view reply, ClamdCommand command, ClamdRequestEnd end) {
  ClamdAnswer answer = answerTo(reply, command);
  // Only a clean answer depends on the whole request having arrived; a signature, a limit or an
  // error stands even when it was cut.
  if (answer.Outcome == ClamdOutcome::Clean && end == ClamdRequestEnd::Cut) {
    return failed(command == ClamdCommand::Instream ? "answered before the end of the stream"
                                                    : "answered before the end of the request");
  }
  return answer;
}

std::string escapedExcerpt(std::string_view text, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  // The limit counts bytes of text, not of output: 80 control bytes become 320 characters before
  // the dots. Reading them as unsigned char keeps bytes from 0x80 up from turning into negative
  // indexes into kHex.
  for (unsigned char c : text.substr(0, limit)) {
    if (c == '\\' || c == '"') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c >= ' ' && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xf];
    }
  }
  if (text.size() > limit) shown += "...";
  return shown;
}
