// clamd's protocol as the client speaks it, apart from any socket: the setting that says where
// clamd listens, the bytes of a request and the meaning of a reply. Everything here is pure; the
// connection that carries these bytes is clamd.h's.
//
// One scan is one connection: the command, then the descriptor (FILDES, over a Unix socket) or
// the file's bytes in chunks (INSTREAM, over TCP), then one NUL-terminated reply, after which
// clamd closes the connection. Only clamd's exact replies to a scan are understood; anything else
// fails the scan, never passes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys_error.h"

// == the setting ==

// One place clamd listens, as the setting names it.
struct ClamdAddress {
  std::string Text;  // as written in the setting: what a failure names
  std::string Path;  // a Unix socket's absolute path; empty for TCP
  std::string Host;  // TCP: a host name or a numeric address (IPv6 without its brackets)
  std::string Port;  // TCP: the port in decimal, 1 to 65535

  bool isUnix() const { return !Path.empty(); }
};

// Parses the clamd setting: the absolute path of a Unix socket, or "tcp:HOST:PORT" once or more,
// separated by commas, to be tried in that order; HOST is a name, an IPv4 address or an IPv6
// address in brackets, PORT a number from 1 to 65535. On success addresses holds them; otherwise
// the error is the reason alone (the caller names the setting), and addresses is left empty. A
// socket path that would not fit a Unix socket's address is refused here, before any scan.
Error parseClamdSetting(std::string_view setting, std::vector<ClamdAddress>& addresses);

// == the request ==

// The request made of one clamd: FILDES over a Unix socket, INSTREAM over TCP.
enum class ClamdCommand { Fildes, Instream };

// The command that opens the request, with its terminating NUL: "zFILDES\0" or "zINSTREAM\0".
std::string_view clamdCommandBytes(ClamdCommand command);

// FILDES: after the command, one message carrying the descriptor (SCM_RIGHTS) and these bytes,
// as a message must carry some data.
inline constexpr std::string_view kClamdDescriptorData{"\0", 1};

// INSTREAM: after the command, each chunk of the file is its length, 4 bytes big-endian, then its
// bytes; an empty chunk (kClamdStreamEnd) ends the stream.
inline constexpr size_t kClamdChunkHeaderSize = 4;
std::array<char, kClamdChunkHeaderSize> clamdChunkHeader(uint32_t length);
inline constexpr std::string_view kClamdStreamEnd{"\0\0\0\0", kClamdChunkHeaderSize};

// == the reply ==

// clamd's replies to a scan are a line; this many bytes without its end are no reply of its.
inline constexpr size_t kClamdReplyLimit = 4096;

// Where the reading of a reply stands, given the bytes received so far on the connection.
struct ClamdReplyFrame {
  enum class State {
    Incomplete,  // no end yet: read on
    Whole,       // Reply is the reply, its terminating NUL removed
    Unreadable   // no reply will come: Failure says why
  };
  State Progress = State::Incomplete;
  std::string_view Reply;  // within the bytes given
  std::string Failure;
};

// The reply in received, the bytes read so far (at most kClamdReplyLimit are looked at), closed
// telling whether clamd has closed the connection since. A reply ends at its first NUL; bytes
// after it are not looked at. Unreadable when the connection closed before a reply or in the
// middle of one, or when kClamdReplyLimit bytes came without an end.
ClamdReplyFrame frameClamdReply(std::string_view received, bool closed);

// What a reply says of the file.
enum class ClamdOutcome {
  Clean,          // clamd scanned it and found nothing
  Found,          // a signature matched: Detail is its name
  LimitExceeded,  // a limit stopped the scan (AlertExceedsMax): Detail is the limit's name,
                  // such as "MaxFileSize", from "Heuristics.Limits.Exceeded.MaxFileSize"
  Failed          // no verdict: Detail is the reason
};

// The outcome's name as the enumerator spells it, for messages and tests.
constexpr const char* clamdOutcomeName(ClamdOutcome outcome) {
  switch (outcome) {
    case ClamdOutcome::Clean:
      return "Clean";
    case ClamdOutcome::Found:
      return "Found";
    case ClamdOutcome::LimitExceeded:
      return "LimitExceeded";
    case ClamdOutcome::Failed:
      return "Failed";
  }
  return "?";
}

// One clamd's answer: its outcome and what that outcome names.
struct ClamdAnswer {
  ClamdOutcome Outcome = ClamdOutcome::Failed;
  std::string Detail;  // the signature, the limit or the reason; empty when clean
};

// How much of the request clamd had when its reply was read: all of it, or a part (it replied
// early, or the connection broke while the request was being sent).
enum class ClamdRequestEnd { Whole, Cut };

// What clamd's reply to command (its terminating NUL removed) says: "fd[N]: OK" (FILDES) or
// "stream: OK" (INSTREAM) is clean; "...: NAME FOUND" a signature, or a limit when NAME is
// "Heuristics.Limits.Exceeded.WHICH"; "...: MESSAGE ERROR" and "MESSAGE ERROR" a failure with
// clamd's message; "UNKNOWN COMMAND" a failure; anything else an unreadable reply. Errors and
// limits may come before the request's end; a clean reply to a cut request is a failure, as it
// would be a verdict on part of the file (from a peer that is no clamd, or one that stopped
// reading).
ClamdAnswer interpretClamdReply(std::string_view reply, ClamdCommand command,
                                ClamdRequestEnd end = ClamdRequestEnd::Whole);

// text as a log line may show it: printable ASCII as it is except '\' and '"' (escaped with a
// '\'), every other byte as \xNN, cut after limit bytes with "..." added.
std::string escapedExcerpt(std::string_view text, size_t limit = 80);
