// A client of clamd, ClamAV's scanning daemon, which keeps the signature database loaded between
// scans: one scan per connection, of a regular file the caller holds open, never of a name. This
// is the connection's side; the bytes it carries and what they mean are clamd_protocol.h's.
//   - Over a Unix socket the descriptor itself is handed over (FILDES): clamd scans exactly the
//     object held, with no path looked up by anyone. The socket's server must be root, the
//     account this process runs as, or the owner of the socket's folder (who could replace the
//     socket anyway): a socket planted in a folder others may write to never gets a descriptor.
//   - Over TCP the file's bytes are streamed (INSTREAM), read by descriptor from offset 0 to the
//     size it had when the scan began; a file whose size changes meanwhile is a failure. TCP is
//     neither encrypted nor authenticated: whoever can reach the port, or sits on the path to
//     it, reads the uploads and can answer for clamd.
//   - Every wait is bounded (see ClamdTimeouts), the reply is read into a bounded buffer, no
//     descriptor survives an exec, and a peer that goes away fails the scan instead of raising
//     SIGPIPE.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "clamd_protocol.h"

// The bounds of one scan.
struct ClamdTimeouts {
  // Per address, for the connection to be made. A clamd that is up accepts at once, even while
  // busy (its queue takes the connection); 10 s is a network's worth of slack. Resolving a
  // name is bounded by the resolver's own settings (resolv.conf), not by this.
  std::chrono::milliseconds Connect{std::chrono::seconds(10)};
  // Once connected: the longest clamd may go without taking more of the request, and the whole
  // wait for the reply after the request's end. It must outlast clamd's own bound on one scan
  // (MaxScanTime; the role sets 600 s, as clamscan's --max-scantime=600000), after which clamd
  // answers with a limit's name, plus a wait in clamd's queue behind scans of other uploads:
  // otherwise a file clamd would have answered for fails on the client's clock instead.
  std::chrono::milliseconds Reply{std::chrono::minutes(15)};
};

// What clamd said of a file.
struct ClamdVerdict {
  using Kind = ClamdOutcome;
  // A TCP address that could not be reached before the one the verdict is from.
  struct Unreached {
    std::string Address;
    std::string Reason;
  };

  Kind Outcome = Kind::Failed;
  std::string Address;  // as written in the setting: the clamd that answered, or that failed
  std::string Detail;   // as in ClamdAnswer
  std::vector<Unreached> Skipped;  // in the order tried

  // "clamd ADDRESS: DETAIL", the line a failure is logged with.
  std::string failureText() const;
};

// Has clamd scan the regular file open for reading as fd, trying addresses in turn while one
// cannot be reached (connection refused or timed out, network unreachable, a name that does not
// resolve); once connected, whatever happens is the verdict, and no other address is tried.
// A Unix address must be the only one. Over FILDES clamd shares the descriptor's file offset and
// moves it (it was found at 0 after a scan begun at 5).
// Failures, each with its reason in Detail: an address not reached, a socket's server not
// trusted with the descriptor, a request that could not be sent whole (a stall, the file's size
// changing, the connection breaking with no reply waiting), no reply in time, a reply unreadable
// or too long, and clamd's own refusals (see interpretClamdReply).
ClamdVerdict clamdScan(const std::vector<ClamdAddress>& addresses, int fd,
                       const ClamdTimeouts& timeouts = {});
