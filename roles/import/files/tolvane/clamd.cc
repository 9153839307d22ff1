#include "clamd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "unique_fd.h"

// One scan is one connection: the command, then the descriptor (FILDES) or the file's bytes in
// chunks (INSTREAM), then one NUL-terminated reply, after which clamd closes the connection.
// Sockets are non-blocking in effect (every send and receive says MSG_DONTWAIT) and every wait
// is a poll against a deadline, so no system call blocks past a bound and a signal only
// shortens a poll, which is then made again for the time left.

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kLimitPrefix = "Heuristics.Limits.Exceeded.";
// clamd's replies to a scan are a line; anything this long without its end is no reply of its.
constexpr size_t kReplyLimit = 4096;
// Bytes read and sent at a time: the read and the send calls per chunk cost less than the copy.
constexpr size_t kChunk = 256 * 1024;

Error reason(std::string text) {
  return Error::failure(std::move(text));
}

std::string quoted(std::string_view text) {
  return "\"" + escapedExcerpt(text) + "\"";
}

// == the setting ==

bool isPort(std::string_view text) {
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
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

Error parseTcpAddress(std::string_view item, ClamdAddress& address) {
  if (!item.starts_with(kTcpPrefix)) return reason("not tcp:HOST:PORT: " + quoted(item));
  std::string_view rest = item.substr(kTcpPrefix.size());
  std::string_view host, port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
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
    if (port.find(':') != std::string_view::npos) {
      return reason("an IPv6 address goes in brackets: " + quoted(item));
    }
    if (!isHostName(host)) return reason("not a host name or IPv4 address: " + quoted(item));
  }
  if (!isPort(port)) return reason("not a port from 1 to 65535: " + quoted(item));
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
  if (digitsEnd == 3 || digitsEnd == std::string_view::npos ||
      reply.substr(digitsEnd, 3) != "]: ") {
    return std::nullopt;
  }
  return reply.substr(digitsEnd + 3);
}

ClamdVerdict verdict(ClamdVerdict::Kind kind, std::string_view address, std::string detail) {
  ClamdVerdict result;
  result.Outcome = kind;
  result.Address = std::string(address);
  result.Detail = std::move(detail);
  return result;
}

ClamdVerdict failed(std::string_view address, std::string detail) {
  return verdict(ClamdVerdict::Kind::Failed, address, std::move(detail));
}

// == the connection ==

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until sock is ready for one of events or deadline passes: the events that are ready
// (with POLLERR and POLLHUP), 0 at the deadline, or -errno.
int waitFor(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{sock, events, 0};
    int ready = poll(&entry, 1, millisecondsLeft(deadline));
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

timeval asTimeval(std::chrono::milliseconds span) {
  auto ms = std::max<long long>(span.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// A Unix socket cannot be connected to in the background: with clamd's queue full a
// non-blocking connect fails at once, and a blocking one waits as long as the send timeout.
Error connectUnix(const std::string& path, std::chrono::milliseconds timeout, UniqueFd& sock) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return reason("socket: " + systemText(errno));
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    timeval bound = asTimeval(std::chrono::milliseconds(millisecondsLeft(deadline)));
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
      return reason("setsockopt: " + systemText(errno));
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR && millisecondsLeft(deadline) > 0) continue;
    if (errno == EAGAIN || errno == EINTR) return reason("connection timed out (queue full)");
    return reason(systemText(errno));
  }
  sock = std::move(fd);
  return {};
}

Error connectTo(const addrinfo& candidate, std::chrono::milliseconds timeout, UniqueFd& sock) {
  UniqueFd fd(socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     candidate.ai_protocol));
  if (!fd.valid()) return reason("socket: " + systemText(errno));
  if (connect(fd.get(), candidate.ai_addr, candidate.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return reason(systemText(errno));
    int ready = waitFor(fd.get(), POLLOUT, Clock::now() + timeout);
    if (ready == 0) return reason(systemText(ETIMEDOUT));
    if (ready < 0) return reason("poll: " + systemText(-ready));
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err) return reason(systemText(err));
  }
  sock = std::move(fd);
  return {};
}

// Tries every address the name resolves to, each within timeout; the last one's failure.
Error connectTcp(const ClamdAddress& address, std::chrono::milliseconds timeout, UniqueFd& sock) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(address.Host.c_str(), address.Port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? systemText(errno) : gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return reason("cannot resolve " + address.Host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  Error last = reason("no address to connect to");
  for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    last = connectTo(*candidate, timeout, sock);
    if (!last) return {};
  }
  return last;
}

// The descriptor goes only to a server that is root, this process's own account, or the owner of
// the socket's folder: anyone else there planted the socket in a folder others may write to.
Error checkPeer(int sock, const std::string& path) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return reason("SO_PEERCRED: " + systemText(errno));
  }
  if (peer.uid == 0 || peer.uid == geteuid()) return {};
  std::string folder = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  struct stat status;
  if (stat(folder.c_str(), &status) != 0)
    return reason("stat " + folder + ": " + systemText(errno));
  if (status.st_uid == peer.uid) return {};
  return reason("refused a server running as uid " + std::to_string(peer.uid) +
                ", neither root nor the owner of " + folder);
}

// == the request ==

// How sending a request ended.
struct Sending {
  Error Failure;          // the request could not be sent whole
  bool PeerGone = false;  // that failure was the connection's: a reply may be waiting still
  bool Answered = false;  // clamd replied before the request's end (a limit it enforces early)
};

// Sends all of data, waiting at most stall each time the socket takes nothing.
void sendAll(int sock, std::string_view data, std::chrono::milliseconds stall, Sending& sending) {
  while (!data.empty()) {
    ssize_t sent = send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      sending.Failure = reason("send: " + systemText(errno));
      sending.PeerGone = true;
      return;
    }
    int ready = waitFor(sock, POLLOUT | POLLIN, Clock::now() + stall);
    if (ready <= 0) {
      sending.Failure =
          reason(ready == 0 ? "timed out sending the request" : "poll: " + systemText(-ready));
      return;
    }
    if (ready & POLLIN) {
      sending.Answered = true;
      return;
    }
  }
}

// The descriptor travels with one byte of data, as a message must carry some.
void sendDescriptor(int sock, int fd, std::chrono::milliseconds stall, Sending& sending) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  for (;;) {
    if (sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      sending.Failure = reason("send: " + systemText(errno));
      sending.PeerGone = true;
      return;
    }
    if (int ready = waitFor(sock, POLLOUT, Clock::now() + stall); ready <= 0) {
      sending.Failure =
          reason(ready == 0 ? "timed out sending the request" : "poll: " + systemText(-ready));
      return;
    }
  }
}

void putLength(char* at, uint32_t length) {
  for (int i = 3; i >= 0; --i, length >>= 8) at[i] = static_cast<char>(length & 0xff);
}

std::string sizeChange(int fd, off_t size) {
  struct stat now;
  std::string text = "file size changed while it was being sent: " + std::to_string(size);
  if (fstat(fd, &now) == 0) text += " bytes, now " + std::to_string(now.st_size);
  return text;
}

// Streams the bytes of fd from offset 0 to size as chunks, then the empty chunk that ends them.
// The size is checked again before that end: bytes added meanwhile would go unscanned.
void streamFile(int sock, int fd, off_t size, std::chrono::milliseconds stall, Sending& sending) {
  std::vector<char> chunk(4 + kChunk);
  for (off_t offset = 0; offset < size;) {
    size_t wanted = static_cast<size_t>(std::min<off_t>(size - offset, kChunk));
    ssize_t got = pread(fd, chunk.data() + 4, wanted, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      sending.Failure = reason(got < 0 ? "read: " + systemText(errno) : sizeChange(fd, size));
      return;
    }
    putLength(chunk.data(), static_cast<uint32_t>(got));
    sendAll(sock, std::string_view(chunk.data(), 4 + static_cast<size_t>(got)), stall, sending);
    if (sending.Failure || sending.Answered) return;
    offset += got;
  }
  struct stat now;
  if (fstat(fd, &now) != 0) {
    sending.Failure = reason("fstat: " + systemText(errno));
    return;
  }
  if (now.st_size != size) {
    sending.Failure = reason(sizeChange(fd, size));
    return;
  }
  sendAll(sock, std::string_view("\0\0\0\0", 4), stall, sending);
}

// Reads clamd's reply up to its terminating NUL until deadline: the reply without it, or why
// there is none.
Error readReply(int sock, Clock::time_point deadline, std::string& reply) {
  char buffer[kReplyLimit];
  size_t have = 0;
  for (;;) {
    int ready = waitFor(sock, POLLIN, deadline);
    if (ready == 0) return reason("timed out waiting for a reply");
    if (ready < 0) return reason("poll: " + systemText(-ready));
    ssize_t got = recv(sock, buffer + have, sizeof buffer - have, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return reason("receive: " + systemText(errno));
    }
    std::string_view sofar(buffer, have + static_cast<size_t>(got));
    if (got == 0) {
      if (have == 0) return reason("connection closed before a reply");
      return reason("unreadable reply: connection closed in mid-reply: " + quoted(sofar));
    }
    if (size_t end = sofar.find('\0', have); end != std::string_view::npos) {
      reply.assign(buffer, end);
      return {};
    }
    have = sofar.size();
    if (have == sizeof buffer) {
      return reason("unreadable reply: no end within " + std::to_string(kReplyLimit) +
                    " bytes: " + quoted(sofar));
    }
  }
}

ClamdVerdict exchange(int sock, ClamdCommand command, int fd, off_t size,
                      const ClamdAddress& address, const ClamdTimeouts& timeouts) {
  Sending sending;
  constexpr std::string_view fildes("zFILDES\0", 8), instream("zINSTREAM\0", 10);
  sendAll(sock, command == ClamdCommand::Fildes ? fildes : instream, timeouts.Reply, sending);
  if (!sending.Failure && !sending.Answered) {
    if (command == ClamdCommand::Fildes) {
      sendDescriptor(sock, fd, timeouts.Reply, sending);
    } else {
      streamFile(sock, fd, size, timeouts.Reply, sending);
    }
  }
  if (sending.Failure && !sending.PeerGone) return failed(address.Text, sending.Failure.text());
  // A clamd that stopped reading (a size limit's) may have said why before it closed.
  Clock::time_point deadline = sending.Failure ? Clock::now() : Clock::now() + timeouts.Reply;
  std::string reply;
  if (Error err = readReply(sock, deadline, reply)) {
    return failed(address.Text, (sending.Failure ? sending.Failure : err).text());
  }
  ClamdVerdict verdict = interpretClamdReply(reply, command, address.Text);
  // Only errors and limits come before the request's end; a clean verdict on part of a stream
  // is none (a peer that is no clamd, or one that stopped reading).
  if (verdict.Outcome == ClamdVerdict::Kind::Clean && (sending.Answered || sending.Failure)) {
    return failed(address.Text, command == ClamdCommand::Instream
                                    ? "answered before the end of the stream"
                                    : "answered before the end of the request");
  }
  return verdict;
}

}  // namespace

Error parseClamdSetting(std::string_view setting, std::vector<ClamdAddress>& addresses) {
  addresses.clear();
  if (setting.starts_with('/')) {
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
  std::vector<ClamdAddress> parsed;
  for (size_t start = 0;;) {
    size_t comma = setting.find(',', start);
    ClamdAddress address;
    if (Error err = parseTcpAddress(setting.substr(start, comma - start), address)) return err;
    parsed.push_back(std::move(address));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  addresses = std::move(parsed);
  return {};
}

std::string ClamdVerdict::failureText() const {
  return "clamd " + Address + ": " + Detail;
}

ClamdVerdict interpretClamdReply(std::string_view reply, ClamdCommand command,
                                 std::string_view address) {
  using Kind = ClamdVerdict::Kind;
  if (reply == "UNKNOWN COMMAND") {
    return failed(address, command == ClamdCommand::Fildes ? "unknown command FILDES"
                                                           : "unknown command INSTREAM");
  }
  std::optional<std::string_view> body = afterSubject(reply, command);
  if (body && *body == "OK") return verdict(Kind::Clean, address, "");
  constexpr std::string_view found = " FOUND", error = " ERROR";
  if (body && body->ends_with(found)) {
    std::string_view name = body->substr(0, body->size() - found.size());
    if (isSignatureName(name)) {
      if (name.starts_with(kLimitPrefix) && name.size() > kLimitPrefix.size()) {
        return verdict(Kind::LimitExceeded, address, std::string(name.substr(kLimitPrefix.size())));
      }
      return verdict(Kind::Found, address, std::string(name));
    }
  }
  // An error fails the scan whatever it says, so its subject may be missing (as in
  // "INSTREAM size limit exceeded. ERROR").
  std::string_view message = body ? *body : reply;
  if (message.size() > error.size() && message.ends_with(error)) {
    return failed(address, escapedExcerpt(message.substr(0, message.size() - error.size())));
  }
  return failed(address, "unreadable reply: " + quoted(reply));
}

ClamdVerdict clamdScan(const std::vector<ClamdAddress>& addresses, int fd,
                       const ClamdTimeouts& timeouts) {
  if (addresses.empty()) return failed("", "no address to reach clamd at");
  struct stat status;
  if (fstat(fd, &status) != 0) return failed(addresses[0].Text, "fstat: " + systemText(errno));
  if (!S_ISREG(status.st_mode)) return failed(addresses[0].Text, "not a regular file");
  std::vector<ClamdVerdict::Unreached> skipped;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const ClamdAddress& address = addresses[i];
    UniqueFd sock;
    Error err = address.isUnix() ? connectUnix(address.Path, timeouts.Connect, sock)
                                 : connectTcp(address, timeouts.Connect, sock);
    if (!err && address.isUnix()) err = checkPeer(sock.get(), address.Path);
    ClamdVerdict result;
    if (!err) {
      result =
          exchange(sock.get(), address.isUnix() ? ClamdCommand::Fildes : ClamdCommand::Instream, fd,
                   status.st_size, address, timeouts);
    } else if (address.isUnix() || i + 1 == addresses.size()) {
      result = failed(address.Text, err.text());
    } else {
      skipped.push_back({address.Text, err.text()});
      continue;
    }
    result.Skipped = std::move(skipped);
    return result;
  }
  return failed("", "no address to reach clamd at");
}

std::string escapedExcerpt(std::string_view text, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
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
