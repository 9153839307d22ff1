#include "clamd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_tree.h"
#include "skip_test.h"
#include "unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Kind = ClamdVerdict::Kind;

std::string shown(const ClamdVerdict& verdict) {
  return std::string(clamdOutcomeName(verdict.Outcome)) + "(" + verdict.Address + ": " + verdict.Detail +
         ")";
}

// == a stand-in clamd ==

UniqueFd listenUnix(const std::string& path, int backlog = 16) {
  // The socket file that bind makes stays behind when the descriptor is closed, and a second bind
  // to the same path fails. A caller that reuses a path removes the file first.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array holds, into a zeroed struct, keeps the path
  // NUL-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Throws where a test would use ASSERT_*: those macros return without a value, so they do not
  // compile in a function that returns a descriptor.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), backlog) != 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  return fd;
}

// A TCP socket on 127.0.0.1 with a port of the kernel's choosing, listening unless backlog < 0
// (then it only holds the port, and a connection to it is refused).
UniqueFd listenTcp(int& port, int backlog = 16) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address has port 0, which asks the kernel for a free one; getsockname then reads
  // back which it chose. With a negative backlog the && stops before listen, so the port is bound
  // but takes no connections.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog >= 0 && listen(fd.get(), backlog) != 0) ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Serves connections on a listening socket in a thread of its own, one at a time, each with
// serve, until stopped. What serve records may be read once stop() returned.
class FakeClamd {
 public:
  using Serve = std::function<void(int connection)>;

  // The socket passed in is listening already, so a client may connect before the thread first
  // runs: the kernel queues the connection until accept4 takes it.
  FakeClamd(UniqueFd listening, std::string setting, Serve serve)
      : listening_(std::move(listening)), setting_(std::move(setting)), serve_(std::move(serve)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stopRead_.reset(fds[0]);
    stopWrite_.reset(fds[1]);
    // Started last, because run() uses the listening socket, the pipe and serve_ at once.
    thread_ = std::thread([this] { run(); });
  }
  // Destroying a thread that is still joinable ends the program, so a test that returns early at a
  // failed ASSERT relies on this. Variables that serve captures by reference must be declared
  // before the FakeClamd, to outlive the thread.
  ~FakeClamd() { stop(); }

  static std::unique_ptr<FakeClamd> onUnixSocket(const std::string& path, Serve serve) {
    return std::make_unique<FakeClamd>(listenUnix(path), path, std::move(serve));
  }
  static std::unique_ptr<FakeClamd> onTcp(Serve serve) {
    int port = 0;
    // A statement of its own, because port has to be filled in before the setting's text is built
    // from it.
    UniqueFd fd = listenTcp(port);
    return std::make_unique<FakeClamd>(std::move(fd), "tcp:127.0.0.1:" + std::to_string(port),
                                       std::move(serve));
  }

  const std::string& setting() const { return setting_; }
  // Atomic, so it may be read while the thread still runs, unlike what a serve lambda records.
  int connections() const { return connections_.load(); }
  // May be called again: once joined, the thread is no longer joinable and the call returns at
  // once, as when the destructor follows a test's own stop(). The join waits for a serve in
  // progress, so a lambda that waits for its peer to close holds this up until the client has
  // closed.
  void stop() {
    if (!thread_.joinable()) return;
    ssize_t ignored = write(stopWrite_.get(), "x", 1);
    (void)ignored;
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      // Waits for a connection and for the stop pipe together; a thread blocked in accept4 alone
      // would not notice stop().
      pollfd fds[2] = {{listening_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // Looked at before accepting, so a connection still queued when the stop is seen is not
      // served.
      if (fds[1].revents) return;
      UniqueFd connection(accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) continue;
      // Counted before serving, so a connection that is hung up on at once counts too.
      ++connections_;
      // The connection is closed at the end of this turn of the loop. A serve that simply returns
      // therefore hangs up on the client, which several tests use as the behaviour under test.
      serve_(connection.get());
    }
  }

  UniqueFd listening_, stopRead_, stopWrite_;
  std::string setting_;
  Serve serve_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Receives into in, with any descriptors passed along into fds, until in holds n bytes: false
// when the peer closes before.
bool receive(int connection, std::string& in, size_t n, std::vector<UniqueFd>* fds = nullptr) {
  // n is the size in is to reach, not how much to add: with 4 bytes held, n = 10 reads 6 more.
  while (in.size() < n) {
    char buffer[65536];
    // Never asks for more than is lacking, so bytes after the nth stay in the socket for the next
    // call. receiveStream depends on this to read a header and then exactly its chunk.
    iovec data{buffer, std::min(sizeof buffer, n - in.size())};
    // Room for four descriptors, aligned as the cmsghdr that the CMSG macros read from it.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Sets close-on-exec on a passed descriptor as it arrives, leaving no moment at which a
    // program started by another thread could inherit it.
    ssize_t got = recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    // 0 is the peer's close and a negative value an error such as a reset; either way in keeps the
    // bytes that came before.
    if (got <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The length covers the header and the descriptors, so the header's share comes off first:
      // with a 16-byte header and one 4-byte descriptor, (20 - 16) / 4 = 1.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (fds) {
          fds->emplace_back(fd);
        } else {
          // A passed descriptor is open in this process once received, whether wanted or not, and
          // would stay open if it were merely ignored.
          close(fd);
        }
      }
    }
    in.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// Reads until the peer closes or the connection fails, by asking each time for one byte more than
// is held. A serve uses it to keep the connection open without answering, so that the client is
// the one to give up.
void drain(int connection) {
  std::string ignored;
  while (receive(connection, ignored, ignored.size() + 1)) {
  }
}

void sendText(int connection, std::string_view text) {
  while (!text.empty()) {
    // send may take part of the text, hence the loop. A client that has gone is no error here, but
    // the server shares the test's process, where a SIGPIPE would end the whole run.
    ssize_t sent = send(connection, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    text.remove_prefix(static_cast<size_t>(sent));
  }
}

// Adds the NUL that ends a reply. A test that wants a reply cut short or without an end calls
// sendText instead.
void reply(int connection, std::string_view text) {
  sendText(connection, std::string(text) + '\0');
}

// What an INSTREAM request brought: its command, the chunks' lengths and their bytes.
struct Stream {
  std::string Command;
  // One entry per header read, added before the chunk's bytes: if the peer closes in mid-chunk,
  // the length is here but the part that came is not in Bytes.
  std::vector<uint32_t> Lengths;  // the ending empty chunk included
  std::string Bytes;
  bool Ended = false;  // the empty chunk came
};

// Reads an INSTREAM request; afterChunk (when set) runs after each chunk's bytes arrived.
Stream receiveStream(int connection, const std::function<void(const Stream&)>& afterChunk = {}) {
  Stream stream;
  // The command's 10 bytes: the nine characters of "zINSTREAM" and its NUL.
  if (!receive(connection, stream.Command, 10)) return stream;
  for (;;) {
    std::string header;
    if (!receive(connection, header, 4)) return stream;
    uint32_t length = 0;
    // The length comes with its highest byte first: 00 01 00 04 gives 1, then 256, then 65540.
    // Reading each byte as unsigned char keeps one above 0x7f from being sign-extended over the
    // bits already collected.
    for (unsigned char c : header) length = length << 8 | c;
    stream.Lengths.push_back(length);
    if (length == 0) {
      stream.Ended = true;
      return stream;
    }
    std::string bytes;
    if (!receive(connection, bytes, length)) return stream;
    stream.Bytes += bytes;
    // Runs on the server's thread while the client may still be sending, which lets a test change
    // the file in mid-scan.
    if (afterChunk) afterChunk(stream);
  }
}

// The same seed gives the same bytes on each run, so a failure can be repeated. The contents
// include NULs and bytes above 0x7f, which a transport that treated them as text would spoil.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Connect, then Reply: short, so that tests which run into a bound end soon. A server that means
// to outlast the client has to wait longer than these.
const ClamdTimeouts kShort{1000ms, 300ms};

// Gives each test a folder of its own with an upload open for reading. Tests that need other
// contents write a file and reset upload to it before they scan.
class ClamdScan : public ::testing::Test {
 protected:
  ClamdScan() {
    // An odd size, so that no even chunk size divides it.
    tree.file("upload.bin", randomBytes(200001, 1));
    upload.reset(open(tree.at("upload.bin").c_str(), O_RDONLY | O_CLOEXEC));
  }

  ClamdVerdict scan(const std::string& setting, const ClamdTimeouts& timeouts = kShort) {
    std::vector<ClamdAddress> addresses;
    Error err = parseClamdSetting(setting, addresses);
    EXPECT_FALSE(err) << err.text();
    return clamdScan(addresses, upload.get(), timeouts);
  }

  // Declared before upload, so the descriptor is closed before the tree is destroyed.
  ScratchTree tree;
  UniqueFd upload;
};

TEST_F(ClamdScan, FildesHandsOverTheHeldObjectItself) {
  struct stat held;
  ASSERT_EQ(fstat(upload.get(), &held), 0);
  // The name is given to another file: only the descriptor can lead to the upload now.
  ASSERT_EQ(rename(tree.at("upload.bin").c_str(), tree.at("moved.bin").c_str()), 0);
  tree.file("upload.bin", "a decoy under the upload's old name");
  std::string data;
  struct stat received {};
  int flags = -1;
  auto clamd = FakeClamd::onUnixSocket(tree.at("clamd.ctl"), [&](int connection) {
    std::vector<UniqueFd> fds;
    // 9 bytes are "zFILDES", its NUL and the one byte the descriptor travels with. If the request
    // is not that, the lambda hangs up without a reply, and the test fails on the verdict instead
    // of waiting.
    if (!receive(connection, data, 9, &fds) || fds.size() != 1) return;
    fstat(fds[0].get(), &received);
    flags = fcntl(fds[0].get(), F_GETFL);
    reply(connection, "fd[" + std::to_string(fds[0].get()) + "]: OK");
  });
  ClamdVerdict verdict = scan(clamd->setting());
  clamd->stop();
  EXPECT_EQ(verdict.Outcome, Kind::Clean) << shown(verdict);
  EXPECT_EQ(verdict.Address, tree.at("clamd.ctl"));
  // The length is given because the text holds NULs: without it the string would end after
  // "zFILDES".
  EXPECT_EQ(data, std::string("zFILDES\0\0", 9));
  // Device and inode together identify the file. The decoy, now under the old name, has an inode
  // of its own, so a client that looked the name up again would be caught here.
  EXPECT_EQ(received.st_dev, held.st_dev);
  EXPECT_EQ(received.st_ino, held.st_ino);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
}

TEST_F(ClamdScan, InstreamSendsTheFilesBytesInChunks) {
  struct Case {
    // An empty file, for which the ending chunk is the whole stream; one far smaller than a chunk;
    // and 786432 bytes, an exact multiple of 256 KiB, to meet the case where no partial chunk is
    // left over.
    std::string contents;
  } cases[] = {{randomBytes(200001, 2)}, {""}, {"tiny"}, {randomBytes(3 * 256 * 1024, 3)}};
  for (const Case& c : cases) {
    tree.file("upload.bin", c.contents);
    upload.reset(open(tree.at("upload.bin").c_str(), O_RDONLY | O_CLOEXEC));
    Stream stream;
    auto clamd = FakeClamd::onTcp([&](int connection) {
      stream = receiveStream(connection);
      // Answers a complete request alone, so a client that left out the ending chunk could not get
      // a clean verdict.
      if (stream.Ended) reply(connection, "stream: OK");
    });
    ClamdVerdict verdict = scan(clamd->setting());
    clamd->stop();
    EXPECT_EQ(verdict.Outcome, Kind::Clean) << shown(verdict);
    EXPECT_EQ(stream.Command, std::string("zINSTREAM\0", 10));
    EXPECT_TRUE(stream.Ended);
    EXPECT_EQ(stream.Bytes.size(), c.contents.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print hundreds of kilobytes of
    // binary data, as EXPECT_EQ would.
    EXPECT_TRUE(stream.Bytes == c.contents) << "the bytes streamed differ from the file's";
    ASSERT_FALSE(stream.Lengths.empty());
    for (size_t i = 0; i + 1 < stream.Lengths.size(); ++i) EXPECT_GT(stream.Lengths[i], 0u);
    EXPECT_EQ(stream.Lengths.back(), 0u);
  }
}

// Every reply kind reaches the caller through either transport.
TEST_F(ClamdScan, RepliesBecomeVerdicts) {
  struct Case {
    const char* reply;  // "%s" is the subject clamd names the scanned object by
    Kind kind;
    // The start of the expected detail, not the whole: "unknown command " goes on with FILDES or
    // INSTREAM, and the unreadable reply quotes the subject, both of which depend on the
    // transport.
    std::string detail;
  } cases[] = {
      {"%s: OK", Kind::Clean, ""},
      {"%s: Tolvane.Test.UNOFFICIAL FOUND", Kind::Found, "Tolvane.Test.UNOFFICIAL"},
      {"%s: Heuristics.Limits.Exceeded.MaxScanSize FOUND", Kind::LimitExceeded, "MaxScanSize"},
      {"%s: Can't allocate memory ERROR", Kind::Failed, "Can't allocate memory"},
      {"UNKNOWN COMMAND", Kind::Failed, "unknown command "},
      {"%s: OK maybe", Kind::Failed, "unreadable reply: \""},
  };
  for (bool overTcp : {false, true}) {
    for (const Case& c : cases) {
      std::string subject = overTcp ? "stream" : "fd[9]";
      std::string text = c.reply;
      // Puts in the subject this transport uses, "stream" or "fd[9]". "UNKNOWN COMMAND" has no
      // placeholder and is sent as it is.
      if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, subject);
      auto serve = [&](int connection) {
        if (overTcp) {
          receiveStream(connection);
        } else {
          std::string data;
          // Called without a vector, so the descriptor that comes along is closed as it arrives.
          receive(connection, data, 9);
        }
        reply(connection, text);
      };
      // The previous case's socket file is still there, and bind would fail on it.
      std::filesystem::remove(tree.at("clamd.ctl"));
      auto clamd =
          overTcp ? FakeClamd::onTcp(serve) : FakeClamd::onUnixSocket(tree.at("clamd.ctl"), serve);
      ClamdVerdict verdict = scan(clamd->setting());
      clamd->stop();
      EXPECT_EQ(verdict.Outcome, c.kind) << text << " gave " << shown(verdict);
      EXPECT_TRUE(verdict.Detail.starts_with(c.detail)) << text << " gave " << shown(verdict);
      EXPECT_EQ(verdict.Address, clamd->setting());
    }
  }
}

// A clamd that misbehaves once the connection is made fails the scan with the reason.
TEST_F(ClamdScan, ConnectionFailuresAreReasons) {
  // Over the socket buffers, so that a peer that stops reading is met while sending.
  tree.file("big.bin", "");
  ASSERT_EQ(truncate(tree.at("big.bin").c_str(), 64 << 20), 0);
  struct Case {
    const char* name;
    bool big;
    std::function<void(int)> serve;
    std::vector<std::string> reasons;  // any of them
  } cases[] = {
      {"silent", false, [](int c) { drain(c); }, {"timed out waiting for a reply"}},
      {"closes at once",
       false,
       [](int) {},
       // The request may still be on its way when the close arrives.
       {"connection closed before a reply", "receive: connection reset by peer",
        "send: connection reset by peer", "send: broken pipe"}},
      {"closes in mid-reply",
       false,
       [](int c) {
         receiveStream(c);
         sendText(c, "stream: O");
       },
       {"unreadable reply: connection closed in mid-reply: \"stream: O\""}},
      {"a reply without end",
       false,
       [](int c) {
         receiveStream(c);
         sendText(c, std::string(5000, 'A'));
         drain(c);
       },
       {"unreadable reply: no end within 4096 bytes: \"" + std::string(80, 'A') + "...\""}},
      {"closes while the request is sent",
       true,
       [](int c) {
         std::string command;
         receive(c, command, 10);
       },
       {"send: broken pipe", "send: connection reset by peer", "connection closed before a reply",
        "receive: connection reset by peer"}},
      {"answers before the request's end",
       true,
       [](int c) {
         std::string command;
         receive(c, command, 100000);
         reply(c, "INSTREAM size limit exceeded. ERROR");
       },
       {"INSTREAM size limit exceeded."}},
      // No clamd answers OK before it has the whole stream: a verdict on part of the upload.
      {"answers OK before the request's end",
       true,
       [](int c) {
         std::string command;
         receive(c, command, 10);
         reply(c, "stream: OK");
         poll(nullptr, 0, 1500);
       },
       {"answered before the end of the stream"}},
      {"stops reading",
       true,
       [](int c) {
         std::string some;
         receive(c, some, 100000);
         poll(nullptr, 0, 1500);
       },
       {"timed out sending the request"}},
  };
  for (const Case& c : cases) {
    if (c.big) upload.reset(open(tree.at("big.bin").c_str(), O_RDONLY | O_CLOEXEC));
    auto clamd = FakeClamd::onTcp(c.serve);
    ClamdVerdict verdict = scan(clamd->setting());
    clamd->stop();
    EXPECT_EQ(verdict.Outcome, Kind::Failed) << c.name << ": " << shown(verdict);
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), verdict.Detail), c.reasons.end())
        << c.name << ": " << shown(verdict);
    EXPECT_EQ(clamd->connections(), 1) << c.name;
  }
}

// A file whose size changes while it is streamed would be scanned in part.
TEST_F(ClamdScan, InstreamRefusesAFileWhoseSizeChanges) {
  struct Case {
    off_t changeTo;
    std::string reason;
  } cases[] = {
      {(64 << 20) + 1, "file size changed while it was being sent: 67108864 bytes, now 67108865"},
      {1 << 20, "file size changed while it was being sent: 67108864 bytes, now 1048576"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, since the case before left the file at another size.
    tree.file("big.bin", "");
    ASSERT_EQ(truncate(tree.at("big.bin").c_str(), 64 << 20), 0);
    upload.reset(open(tree.at("big.bin").c_str(), O_RDONLY | O_CLOEXEC));
    bool changed = false;
    auto clamd = FakeClamd::onTcp([&](int connection) {
      // The change comes with the first chunk, long before the client can have read the end.
      Stream stream = receiveStream(connection, [&](const Stream&) {
        // Done once, though the hook runs after each chunk. The change is made by name, and the
        // client sees it through its descriptor because both lead to the same file.
        if (!changed) changed = truncate(tree.at("big.bin").c_str(), c.changeTo) == 0;
      });
      // A client that missed the change and ended the stream as usual would get "OK" here and be
      // caught by its clean verdict.
      if (stream.Ended) reply(connection, "stream: OK");
    });
    ClamdVerdict verdict = scan(clamd->setting());
    clamd->stop();
    ASSERT_TRUE(changed);
    EXPECT_EQ(verdict.Outcome, Kind::Failed) << shown(verdict);
    EXPECT_EQ(verdict.Detail, c.reason);
  }
}

TEST_F(ClamdScan, TriesTheNextAddressOnlyWhileOneCannotBeReached) {
  int refusedPort = 0, fullPort = 0;
  // Keeping the port bound prevents another process from listening on it during the test, which
  // would turn the refusal into a connection.
  UniqueFd refusing = listenTcp(refusedPort, -1);
  // A queue of one, taken: the kernel drops the next connection's handshake, as on a dead host.
  UniqueFd full = listenTcp(fullPort, 0);
  UniqueFd queued(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(fullPort));
  // Takes the one place in the queue, and must succeed for the next connection to go unanswered.
  // That one then waits out the 1000 ms connect bound.
  ASSERT_EQ(connect(queued.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string refused = "tcp:127.0.0.1:" + std::to_string(refusedPort);
  const std::string unanswered = "tcp:127.0.0.1:" + std::to_string(fullPort);

  auto answering = FakeClamd::onTcp([](int connection) {
    receiveStream(connection);
    reply(connection, "stream: OK");
  });
  ClamdVerdict verdict = scan(refused + "," + unanswered + "," + answering->setting());
  EXPECT_EQ(verdict.Outcome, Kind::Clean) << shown(verdict);
  EXPECT_EQ(verdict.Address, answering->setting());
  ASSERT_EQ(verdict.Skipped.size(), 2u);
  EXPECT_EQ(verdict.Skipped[0].Address, refused);
  EXPECT_EQ(verdict.Skipped[0].Reason, "connection refused");
  EXPECT_EQ(verdict.Skipped[1].Address, unanswered);
  EXPECT_EQ(verdict.Skipped[1].Reason, "connection timed out");

  // A clamd that was reached and failed is the verdict: the next one is not asked.
  auto failing = FakeClamd::onTcp([](int connection) {
    receiveStream(connection);
    reply(connection, "stream: Can't create temporary file ERROR");
  });
  // The failing clamd comes first and one that would answer "OK" second, so moving on after a
  // failure would show both as a clean verdict and as a second connection below.
  verdict = scan(failing->setting() + "," + answering->setting());
  answering->stop();
  EXPECT_EQ(verdict.Outcome, Kind::Failed) << shown(verdict);
  EXPECT_EQ(verdict.failureText(), "clamd " + failing->setting() + ": Can't create temporary file");
  EXPECT_TRUE(verdict.Skipped.empty());
  EXPECT_EQ(answering->connections(), 1);

  // None reached: the last one's reason, the others' skipped.
  verdict = scan(refused + "," + refused);
  EXPECT_EQ(verdict.Outcome, Kind::Failed);
  EXPECT_EQ(verdict.failureText(), "clamd " + refused + ": connection refused");
  ASSERT_EQ(verdict.Skipped.size(), 1u);
}

TEST_F(ClamdScan, ANameIsResolved) {
  auto clamd = FakeClamd::onTcp([](int connection) {
    receiveStream(connection);
    reply(connection, "stream: OK");
  });
  std::string port = clamd->setting().substr(clamd->setting().rfind(':') + 1);
  // localhost may come first as ::1, where nothing listens: its other address is tried then.
  ClamdVerdict verdict = scan("tcp:localhost:" + port);
  EXPECT_EQ(verdict.Outcome, Kind::Clean) << shown(verdict);
  // The verdict names the address as the setting has it, not the numeric one the name resolved to.
  EXPECT_EQ(verdict.Address, "tcp:localhost:" + port);
}

TEST_F(ClamdScan, UnixSocketFailures) {
  ClamdVerdict verdict = scan(tree.at("missing.ctl"));
  EXPECT_EQ(verdict.failureText(),
            "clamd " + tree.at("missing.ctl") + ": no such file or directory");

  // A socket nobody listens on any more.
  { UniqueFd gone = listenUnix(tree.at("stale.ctl")); }
  verdict = scan(tree.at("stale.ctl"));
  EXPECT_EQ(verdict.failureText(), "clamd " + tree.at("stale.ctl") + ": connection refused");

  // A listener that takes nothing from its queue, and its queue full.
  UniqueFd full = listenUnix(tree.at("full.ctl"), 0);
  UniqueFd queued(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, tree.at("full.ctl").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(queued.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  verdict = scan(tree.at("full.ctl"));
  EXPECT_EQ(verdict.failureText(),
            "clamd " + tree.at("full.ctl") + ": connection timed out (queue full)");

  // A socket's address holds a path of 107 bytes and its NUL: a longer one is refused before the
  // copy into the address, which it would overrun (or, at 108 bytes, leave without its end).
  struct Case {
    size_t length;
    std::string reason;
  } cases[] = {
      {107, "no such file or directory"},
      {108, "file name too long"},
      {4096, "file name too long"},
  };
  for (const Case& c : cases) {
    const std::string path = "/" + std::string(c.length - 1, 's');
    verdict = clamdScan({ClamdAddress{path, path, "", ""}}, upload.get(), kShort);
    EXPECT_EQ(verdict.Outcome, Kind::Failed) << c.length;
    EXPECT_EQ(verdict.Detail, c.reason) << c.length;
  }

  // Nothing but a regular file is scanned.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  std::vector<ClamdAddress> addresses;
  ASSERT_FALSE(parseClamdSetting(tree.at("full.ctl"), addresses));
  verdict = clamdScan(addresses, readEnd.get(), kShort);
  EXPECT_EQ(verdict.failureText(), "clamd " + tree.at("full.ctl") + ": not a regular file");
}

// Interrupted waits go on for the time left: a signal every millisecond while clamd takes its
// time to answer.
TEST_F(ClamdScan, SignalsDoNotCutAWaitShort) {
  // Static, because a signal handler has to be a plain function and a lambda that captures does
  // not convert to one.
  static std::atomic<int> interruptions{0};
  struct sigaction action {
  }, saved{};
  action.sa_handler = [](int) { ++interruptions; };  // no SA_RESTART: calls fail with EINTR
  ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
  // The server's thread must not take the signals: it starts with them blocked.
  sigset_t alarm, previous;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  // A new thread inherits the signal mask of the one that creates it, so the block must be in
  // place before FakeClamd starts its thread and is lifted again right after.
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  auto clamd = FakeClamd::onUnixSocket(tree.at("clamd.ctl"), [](int connection) {
    std::string data;
    receive(connection, data, 9);
    // Spans some 200 ticks of the 1 ms timer, yet stays far below the 2000 ms reply bound the scan
    // is given. A client that took an interruption for a timeout or an error would fail here.
    poll(nullptr, 0, 200);
    reply(connection, "fd[4]: OK");
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Interval and first expiry, each 0 s and 1000 microseconds.
  itimerval every{{0, 1000}, {0, 1000}};
  interruptions = 0;
  setitimer(ITIMER_REAL, &every, nullptr);
  ClamdVerdict verdict = scan(clamd->setting(), ClamdTimeouts{1000ms, 2000ms});
  itimerval off{};
  // Turned off before the old handler comes back: the default action of SIGALRM ends the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  EXPECT_EQ(verdict.Outcome, Kind::Clean) << shown(verdict);
  EXPECT_GT(interruptions.load(), 10) << "the wait was not interrupted";
}

// Sockets of this process that a program it starts would inherit.
std::vector<std::string> inheritableSockets() {
  std::vector<std::string> found;
  // Each entry's name is a descriptor's number. The one the iteration itself uses is a folder, so
  // the socket test below leaves it out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename());
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// No socket of the client's may leak into a program the caller starts: looked at while the
// client's socket is open.
TEST_F(ClamdScan, SocketsAreCloseOnExec) {
  std::vector<std::string> inheritable;
  auto overUnix = FakeClamd::onUnixSocket(tree.at("clamd.ctl"), [&](int connection) {
    // The server shares the client's process, so the client's socket is in this list, and it is
    // still open because no reply has been sent. The test's own sockets are made close-on-exec and
    // cannot turn up here.
    inheritable = inheritableSockets();
    std::string data;
    receive(connection, data, 9);
    reply(connection, "fd[4]: OK");
  });
  EXPECT_EQ(scan(overUnix->setting()).Outcome, Kind::Clean);
  overUnix->stop();
  // The message is evaluated only when the expectation fails, that is, when the vector is not
  // empty, so front() has an element to return.
  EXPECT_TRUE(inheritable.empty()) << inheritable.front();
  auto overTcp = FakeClamd::onTcp([&](int connection) {
    inheritable = inheritableSockets();
    receiveStream(connection);
    reply(connection, "stream: OK");
  });
  EXPECT_EQ(scan(overTcp->setting()).Outcome, Kind::Clean);
  overTcp->stop();
  EXPECT_TRUE(inheritable.empty()) << inheritable.front();
}

// A socket served by another account, in a folder that account does not own, gets no
// descriptor; in its own folder it does.
TEST_F(ClamdScan, FildesOnlyToATrustedServer) {
  if (geteuid() != 0) SKIP_OR_FAIL_UNDER_CI("needs root, to serve a socket as another account");
  const uid_t nobody = 65534;
  struct Case {
    bool ownFolder;
    Kind kind;
    std::string detail;
  } cases[] = {
      {false, Kind::Failed,
       "refused a server running as uid 65534, neither root nor the owner of " + tree.at("open")},
      {true, Kind::Clean, ""},
  };
  // The server must reach its folder.
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);
  for (const Case& c : cases) {
    std::string folder = tree.at(c.ownFolder ? "own" : "open");
    // Writable by everyone, so the other account can create its socket even in the folder that
    // root keeps. The chown below is then the one difference between the two cases.
    tree.folder(c.ownFolder ? "own" : "open", 01777);
    if (c.ownFolder) {
      ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    }
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    // A process and not a FakeClamd: the client judges the account the server runs as, and a
    // thread of this process could not show another one without changing the test's own.
    pid_t child = fork();
    if (child == 0) {
      // The group goes first, since after setuid the process may no longer change it.
      if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
      UniqueFd listening = listenUnix(folder + "/clamd.ctl");
      // Tells the parent that the socket is listening; connecting earlier would fail for lack of a
      // socket.
      ssize_t ignored = write(ready[1], "x", 1);
      (void)ignored;
      UniqueFd connection(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::vector<UniqueFd> fds;
      std::string data;
      // The scan must have been refused before anything was sent: then nothing arrives.
      bool got = receive(connection.get(), data, 9, &fds);
      if (got) reply(connection.get(), "fd[4]: OK");
      // Leaves without running destructors or exit handlers, which in this copy of the process
      // would act on the test's own objects, the scratch tree among them. The status tells the
      // parent whether a request arrived.
      _exit(got ? 0 : 1);
    }
    // With its own copy of the write end closed, the parent's read returns 0 if the child dies
    // before it listens, instead of blocking for good.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ClamdVerdict verdict = scan(folder + "/clamd.ctl");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(verdict.Outcome, c.kind) << shown(verdict);
    EXPECT_EQ(verdict.Detail, c.detail);
    // 1 means that the connection closed before the server had the 9 bytes of a request, so the
    // refusal came before the descriptor was handed over; 0 means that the request arrived in
    // full.
    EXPECT_EQ(WEXITSTATUS(status), c.ownFolder ? 0 : 1) << "what the server received";
  }
}

// A server that hangs up as the request comes makes the client's send fail with EPIPE, which
// without MSG_NOSIGNAL raises SIGPIPE and ends the process. Whether the hang-up comes before the
// send is a race: attempts go on until one met it. On a busy machine the server's close rarely
// comes first (2,000 attempts missed it in 3 of 100 runs), so the bound is ten times that: about
// a second when every attempt misses.
TEST_F(ClamdScan, APeerHangingUpRaisesNoSigpipe) {
  auto clamd = FakeClamd::onUnixSocket(tree.at("clamd.ctl"), [](int) {});
  int attempts = 0, brokenPipes = 0;
  for (; attempts < 20000 && brokenPipes == 0; ++attempts) {
    ClamdVerdict verdict = scan(clamd->setting());
    EXPECT_EQ(verdict.Outcome, Kind::Failed) << shown(verdict);
    if (verdict.Detail == "send: broken pipe") ++brokenPipes;
  }
  EXPECT_GT(brokenPipes, 0) << "no send met the hang-up in " << attempts << " attempts";
}

}  // namespace
