#include "clamd.h"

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
#include <cstring>
#include <memory>
#include <vector>

#include "unique_fd.h"

// Sockets are non-blocking in effect (every send and receive says MSG_DONTWAIT) and every wait
// is a poll against a deadline, so no system call blocks past a bound and a signal only
// shortens a poll, which is then made again for the time left.
//
// Two layers: the system calls, each wrapped to return 0 or an errno (and a value through its
// last parameter), and the scan made of them, which knows which call failed and puts that and the
// system's reason into the verdict.

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read and sent at a time: the read and the send calls per chunk cost less than the copy.
constexpr size_t kChunk = 256 * 1024;

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// == system calls: 0 or an errno ==

// Waits until sock is ready for one of events or deadline passes. ready: the events that are
// ready (with POLLERR and POLLHUP), 0 at the deadline.
int waitFor(int sock, short events, Clock::time_point deadline, short& ready) {
  for (;;) {
    pollfd entry{sock, events, 0};
    int count = poll(&entry, 1, millisecondsLeft(deadline));
    if (count >= 0) {
      ready = count > 0 ? entry.revents : 0;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// A socket that no program this one starts inherits.
int openSocket(int family, int type, int protocol, UniqueFd& sock) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errno;
  sock.reset(fd);
  return 0;
}

// The longest a blocking send or connect on sock waits.
int setSendTimeout(int sock, std::chrono::milliseconds span) {
  auto ms = std::max<long long>(span.count(), 1);
  timeval bound{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0 ? 0 : errno;
}

// ENAMETOOLONG for a path a socket's address cannot hold whole with its terminating NUL: cut
// short, it would name another socket.
int connectUnixSocket(int sock, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.data(), path.size());
  return connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                         : errno;
}

// EINPROGRESS when a non-blocking socket connects in the background (see connectOutcome).
int connectSocket(int sock, const sockaddr* address, socklen_t length) {
  return connect(sock, address, length) == 0 ? 0 : errno;
}

// outcome: how a connection made in the background ended, 0 or its errno.
int connectOutcome(int sock, int& outcome) {
  socklen_t length = sizeof outcome;
  return getsockopt(sock, SOL_SOCKET, SO_ERROR, &outcome, &length) == 0 ? 0 : errno;
}

int peerUid(int sock, uid_t& uid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return errno;
  uid = peer.uid;
  return 0;
}

int ownerOf(const std::string& path, uid_t& uid) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return errno;
  uid = status.st_uid;
  return 0;
}

int statusOf(int fd, struct stat& status) {
  return fstat(fd, &status) == 0 ? 0 : errno;
}

// sent: how much of data the socket took; EAGAIN when it takes nothing now.
int sendSome(int sock, std::string_view data, size_t& sent) {
  for (;;) {
    ssize_t count = send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) {
      sent = static_cast<size_t>(count);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// data in one message with fd attached; EAGAIN when the socket takes nothing now. The message's
// few bytes go whole or not at all.
int sendWithDescriptor(int sock, std::string_view data, int fd) {
  iovec bytes{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  for (;;) {
    if (sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// got: the bytes received into the room at into, 0 when the peer closed the connection; EAGAIN
// when nothing is there now.
int receiveSome(int sock, char* into, size_t room, size_t& got) {
  for (;;) {
    ssize_t count = recv(sock, into, room, MSG_DONTWAIT);
    if (count >= 0) {
      got = static_cast<size_t>(count);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// got: the bytes read at offset, 0 at the end of the file.
int readAt(int fd, char* into, size_t size, off_t offset, size_t& got) {
  for (;;) {
    ssize_t count = pread(fd, into, size, offset);
    if (count >= 0) {
      got = static_cast<size_t>(count);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// == the scan: a verdict, each failure with the call it came from ==

Error reason(std::string text) {
  return Error::failure(std::move(text));
}

Error failedCall(std::string_view call, int errnum) {
  return reason(std::string(call) + ": " + systemText(errnum));
}

// A Unix socket cannot be connected to in the background: with clamd's queue full a
// non-blocking connect fails at once, and a blocking one waits as long as the send timeout.
Error connectUnix(const std::string& path, std::chrono::milliseconds timeout, UniqueFd& sock) {
  UniqueFd fd;
  if (int err = openSocket(AF_UNIX, SOCK_STREAM, 0, fd)) return failedCall("socket", err);
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (int err = setSendTimeout(fd.get(), std::chrono::milliseconds(millisecondsLeft(deadline)))) {
      return failedCall("setsockopt", err);
    }
    int err = connectUnixSocket(fd.get(), path);
    if (err == 0) break;
    if (err == EINTR && millisecondsLeft(deadline) > 0) continue;
    if (err == EAGAIN || err == EINTR) return reason("connection timed out (queue full)");
    return reason(systemText(err));
  }
  sock = std::move(fd);
  return {};
}

Error connectTo(const addrinfo& candidate, std::chrono::milliseconds timeout, UniqueFd& sock) {
  UniqueFd fd;
  if (int err = openSocket(candidate.ai_family, candidate.ai_socktype | SOCK_NONBLOCK,
                           candidate.ai_protocol, fd)) {
    return failedCall("socket", err);
  }
  if (int err = connectSocket(fd.get(), candidate.ai_addr, candidate.ai_addrlen)) {
    if (err != EINPROGRESS) return reason(systemText(err));
    short ready = 0;
    if (int failure = waitFor(fd.get(), POLLOUT, Clock::now() + timeout, ready)) {
      return failedCall("poll", failure);
    }
    if (!ready) return reason(systemText(ETIMEDOUT));
    int outcome = 0;
    if (int failure = connectOutcome(fd.get(), outcome)) outcome = failure;
    if (outcome) return reason(systemText(outcome));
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
  uid_t peer = 0;
  if (int err = peerUid(sock, peer)) return failedCall("SO_PEERCRED", err);
  if (peer == 0 || peer == geteuid()) return {};
  std::string folder = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  uid_t owner = 0;
  if (int err = ownerOf(folder, owner)) return failedCall("stat " + folder, err);
  if (owner == peer) return {};
  return reason("refused a server running as uid " + std::to_string(peer) +
                ", neither root nor the owner of " + folder);
}

// The request on its way to clamd. Sending stops for good once clamd starts to reply (as it
// does for a limit it enforces early) or the connection breaks (when a reply may be waiting
// still): the request is cut then, and whatever is sent after does nothing. What is returned
// ends the scan at once.
class Outgoing {
 public:
  Outgoing(int sock, std::chrono::milliseconds stall) : sock_(sock), stall_(stall) {}

  // All of data, waiting at most stall each time the socket takes nothing.
  Error send(std::string_view data) {
    while (!data.empty() && !cut()) {
      size_t sent = 0;
      int err = sendSome(sock_, data, sent);
      if (err == 0) {
        data.remove_prefix(sent);
      } else if (err != EAGAIN && err != EWOULDBLOCK) {
        brokenBy_ = err;
      } else if (Error failure = waitToSend(POLLOUT | POLLIN)) {
        return failure;
      }
    }
    return {};
  }

  // fd, in a message with data.
  Error sendDescriptor(int fd, std::string_view data) {
    while (!cut()) {
      int err = sendWithDescriptor(sock_, data, fd);
      if (err == 0) return {};
      if (err != EAGAIN && err != EWOULDBLOCK) {
        brokenBy_ = err;
      } else if (Error failure = waitToSend(POLLOUT)) {
        return failure;
      }
    }
    return {};
  }

  bool cut() const { return answered_ || brokenBy_ != 0; }
  ClamdRequestEnd end() const { return cut() ? ClamdRequestEnd::Cut : ClamdRequestEnd::Whole; }
  // The errno of the send the connection broke on; 0 while it has not.
  int brokenBy() const { return brokenBy_; }

 private:
  Error waitToSend(short events) {
    short ready = 0;
    if (int err = waitFor(sock_, events, Clock::now() + stall_, ready)) {
      return failedCall("poll", err);
    }
    if (!ready) return reason("timed out sending the request");
    if (ready & POLLIN) answered_ = true;
    return {};
  }

  int sock_;
  std::chrono::milliseconds stall_;
  bool answered_ = false;
  int brokenBy_ = 0;
};

std::string sizeChange(int fd, off_t size) {
  struct stat now;
  std::string text = "file size changed while it was being sent: " + std::to_string(size);
  if (statusOf(fd, now) == 0) text += " bytes, now " + std::to_string(now.st_size);
  return text;
}

// Streams the bytes of fd from offset 0 to size as chunks, then the empty chunk that ends them.
// The size is checked again before that end: bytes added meanwhile would go unscanned.
Error streamFile(Outgoing& out, int fd, off_t size) {
  std::vector<char> chunk(kClamdChunkHeaderSize + kChunk);
  for (off_t offset = 0; offset < size && !out.cut();) {
    size_t wanted = static_cast<size_t>(std::min<off_t>(size - offset, kChunk));
    size_t got = 0;
    if (int err = readAt(fd, chunk.data() + kClamdChunkHeaderSize, wanted, offset, got)) {
      return failedCall("read", err);
    }
    if (got == 0) return reason(sizeChange(fd, size));
    auto header = clamdChunkHeader(static_cast<uint32_t>(got));
    std::copy(header.begin(), header.end(), chunk.begin());
    if (Error err = out.send(std::string_view(chunk.data(), kClamdChunkHeaderSize + got))) {
      return err;
    }
    offset += static_cast<off_t>(got);
  }
  if (out.cut()) return {};
  struct stat now;
  if (int err = statusOf(fd, now)) return failedCall("fstat", err);
  if (now.st_size != size) return reason(sizeChange(fd, size));
  return out.send(kClamdStreamEnd);
}

// Reads clamd's reply until deadline: the reply without its terminating NUL, or why there is
// none.
Error readReply(int sock, Clock::time_point deadline, std::string& reply) {
  char buffer[kClamdReplyLimit];
  size_t have = 0;
  for (;;) {
    short ready = 0;
    if (int err = waitFor(sock, POLLIN, deadline, ready)) return failedCall("poll", err);
    if (!ready) return reason("timed out waiting for a reply");
    size_t got = 0;
    if (int err = receiveSome(sock, buffer + have, sizeof buffer - have, got)) {
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      return failedCall("receive", err);
    }
    have += got;
    ClamdReplyFrame frame = frameClamdReply(std::string_view(buffer, have), got == 0);
    switch (frame.Progress) {
      case ClamdReplyFrame::State::Incomplete:
        continue;
      case ClamdReplyFrame::State::Whole:
        reply.assign(frame.Reply);
        return {};
      case ClamdReplyFrame::State::Unreadable:
        return reason(std::move(frame.Failure));
    }
  }
}

ClamdAnswer exchange(int sock, ClamdCommand command, int fd, off_t size,
                     const ClamdTimeouts& timeouts) {
  Outgoing out(sock, timeouts.Reply);
  Error failure = out.send(clamdCommandBytes(command));
  if (!failure) {
    failure = command == ClamdCommand::Fildes ? out.sendDescriptor(fd, kClamdDescriptorData)
                                              : streamFile(out, fd, size);
  }
  if (failure) return {ClamdOutcome::Failed, failure.text()};
  // A clamd that stopped reading (a size limit's) may have said why before it closed.
  const Clock::time_point deadline = out.brokenBy() ? Clock::now() : Clock::now() + timeouts.Reply;
  std::string reply;
  if (Error err = readReply(sock, deadline, reply)) {
    return {ClamdOutcome::Failed,
            (out.brokenBy() ? failedCall("send", out.brokenBy()) : err).text()};
  }
  return interpretClamdReply(reply, command, out.end());
}

ClamdVerdict verdictFrom(std::string_view address, ClamdAnswer answer) {
  ClamdVerdict verdict;
  verdict.Outcome = answer.Outcome;
  verdict.Address = std::string(address);
  verdict.Detail = std::move(answer.Detail);
  return verdict;
}

ClamdVerdict failed(std::string_view address, std::string detail) {
  return verdictFrom(address, {ClamdOutcome::Failed, std::move(detail)});
}

}  // namespace

std::string ClamdVerdict::failureText() const {
  return "clamd " + Address + ": " + Detail;
}

ClamdVerdict clamdScan(const std::vector<ClamdAddress>& addresses, int fd,
                       const ClamdTimeouts& timeouts) {
  if (addresses.empty()) return failed("", "no address to reach clamd at");
  struct stat status;
  if (int err = statusOf(fd, status)) return failed(addresses[0].Text, "fstat: " + systemText(err));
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
      const ClamdCommand command = address.isUnix() ? ClamdCommand::Fildes : ClamdCommand::Instream;
      result =
          verdictFrom(address.Text, exchange(sock.get(), command, fd, status.st_size, timeouts));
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
