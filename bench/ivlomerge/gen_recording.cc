// gen_recording: writes a synthetic but realistically shaped ivlo recording, for benchmarks and
// for tests that need large inputs.
//
//   gen_recording [-s wide|short|mixed] [-f first] [-n snapshots | -b bytes] [-r seed]
//                 [-d disks] [-p processes] [-o file]
//
// A recording is a header (AAA lines with the snapshot count line "AAA,snapshots,N", BBBP
// configuration lines and one column-heading line per measurement kind), then per snapshot a
// marker line "ZZZZ,T0001,12:00:00,01-JAN-2026" followed by the stamped measurement lines of that
// snapshot, with a few unstamped lines (BBBP notes, "UARG,+T0001,..." arguments) between
// snapshots. Stamps are "T" plus the snapshot number written with at least four digits.
//
// Shapes:
//   wide   thousands of disk columns on each DISK* line (default 3000 disks, 4 processes)
//   short  hundreds of process lines "TOP,0012345,T0001,..." per snapshot (default 8 disks,
//          300 processes); the process id has seven digits, so the stamp's comma sits at
//          position 11, the last one a merger looks at.
//   mixed  a busy server's everyday recording: 50 shorter process lines among 8 processors' and
//          4 disks' lines, about 3.8 KB and 80 lines a snapshot (the size sweep's inputs).
//
// -b picks the snapshot count that brings the file closest to the given size (suffixes K, M, G
// count in powers of 1024); -n sets it directly. The same options and seed give the same bytes.
// Exit status 0, or 64 for a bad command line, 1 when the output cannot be written.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr int kInterval = 60;
constexpr std::time_t kStart = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr std::size_t kFlushAt = 1 << 20;

enum class Shape { Wide, Short, Mixed };

struct Options {
  Shape Kind = Shape::Wide;
  int Cpus = 16;
  long long First = 1;
  long long Snapshots = 0;
  long long Bytes = 0;
  std::uint64_t Seed = 1;
  int Disks = -1;
  int Processes = -1;
  const char* Out = nullptr;
};

// Buffered writer on a file descriptor; any write failure ends the process with status 1.
class Sink {
 public:
  Sink(int fd, const char* name) : fd_(fd), name_(name) { buf_.reserve(2 * kFlushAt); }
  std::string& buf() { return buf_; }
  void maybeFlush() {
    if (buf_.size() >= kFlushAt) flush();
  }
  void flush() {
    std::size_t done = 0;
    while (done < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        std::fprintf(stderr, "gen_recording: write %s: %s\n", name_, std::strerror(err));
        std::exit(1);
      }
      done += static_cast<std::size_t>(n);
    }
    buf_.clear();
  }

 private:
  int fd_;
  const char* name_;
  std::string buf_;
};

// xorshift64*: fast, deterministic, good enough for measurement values.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  unsigned below(unsigned n) { return static_cast<unsigned>((next() >> 32) % n); }

 private:
  std::uint64_t state_;
};

void putInt(std::string& s, long long v, int width = 0) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  for (int pad = width - static_cast<int>(res.ptr - tmp); pad > 0; --pad) s.push_back('0');
  s.append(tmp, res.ptr);
}

// A value with one decimal, e.g. "12.5", from tenths.
void putTenths(std::string& s, unsigned tenths) {
  putInt(s, tenths / 10);
  s.push_back('.');
  s.push_back(static_cast<char>('0' + tenths % 10));
}

void putStamp(std::string& s, long long snapshot) {
  s.push_back('T');
  putInt(s, snapshot, 4);
}

std::string diskName(int i) {
  std::string letters;
  for (int n = i;; n = n / 26 - 1) {
    letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
    if (n < 26) break;
  }
  return "sd" + letters;
}

void putHeader(std::string& s, const Options& o, long long snapshots) {
  s += "AAA,progname,ivlo\nAAA,command,ivlo -f -s 60 -c ";
  putInt(s, snapshots);
  s += "\nAAA,version,16p\nAAA,host,benchhost\nAAA,interval,60\nAAA,snapshots,";
  putInt(s, snapshots);
  s += "\nAAA,cpus,16\nAAA,date,01-JAN-2026\nAAA,time,00:00:00\n";
  s += "BBBP,000,uname,\"Linux benchhost 6.1.0-18-amd64 x86_64 GNU/Linux\"\n";
  s += "BBBP,001,/etc/release,\"Debian GNU/Linux 12 (bookworm)\"\n";
  s += "BBBP,002,lsblk,\"NAME MAJ:MIN RM SIZE RO TYPE MOUNTPOINTS\"\n";
  s += "CPU_ALL,CPU Total benchhost,User%,Sys%,Wait%,Idle%,Steal%,Busy,CPUs\n";
  for (int c = 1; c <= o.Cpus; ++c) {
    s += "CPU";
    putInt(s, c, 3);
    s += ",CPU ";
    putInt(s, c);
    s += " benchhost,User%,Sys%,Wait%,Idle%,Steal%\n";
  }
  s += "MEM,Memory MB benchhost,memtotal,hightotal,lowtotal,swaptotal,memfree,highfree,lowfree,"
       "swapfree,memshared,cached,active,bigfree,buffers,swapcached,inactive\n";
  s += "NET,Network I/O benchhost,lo-read-KB/s,eth0-read-KB/s,lo-write-KB/s,eth0-write-KB/s\n";
  static const char* const kDiskKinds[] = {"DISKBUSY,Disk %Busy", "DISKREAD,Disk Read KB/s",
                                           "DISKWRITE,Disk Write KB/s",
                                           "DISKXFER,Disk transfers per second"};
  for (const char* kind : kDiskKinds) {
    s += kind;
    s += " benchhost";
    for (int d = 0; d < o.Disks; ++d) {
      s.push_back(',');
      s += diskName(d);
    }
    s.push_back('\n');
  }
  s += "TOP,%CPU Utilisation\n";
  s += "TOP,+PID,Time,%CPU,%Usr,%Sys,Size,ResSet,ResText,ResData,ShdLib,MinorFault,MajorFault,"
       "Command\n";
}

void putMarker(std::string& s, long long snapshot) {
  std::time_t t = kStart + static_cast<std::time_t>((snapshot - 1) * kInterval);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  s += "ZZZZ,";
  putStamp(s, snapshot);
  s.push_back(',');
  putInt(s, tm.tm_hour, 2);
  s.push_back(':');
  putInt(s, tm.tm_min, 2);
  s.push_back(':');
  putInt(s, tm.tm_sec, 2);
  s.push_back(',');
  putInt(s, tm.tm_mday, 2);
  s.push_back('-');
  s += kMonths[tm.tm_mon];
  s.push_back('-');
  putInt(s, tm.tm_year + 1900);
  s.push_back('\n');
}

// A measurement line "NAME,Tnnnn,v,v,..." with `values` random one-decimal values.
void putMeasure(std::string& s, std::string_view name, long long snapshot, int values,
                unsigned range, Random& rnd) {
  s += name;
  s.push_back(',');
  putStamp(s, snapshot);
  for (int v = 0; v < values; ++v) {
    s.push_back(',');
    putTenths(s, rnd.below(range));
  }
  s.push_back('\n');
}

// A process line; sizes is the number of memory and fault columns after the three percentages.
void putTop(std::string& s, int pid, long long snapshot, int sizes, Random& rnd) {
  static const char* const kCommands[] = {"postgres", "nginx", "java", "python3", "sshd", "cron"};
  s += "TOP,";
  putInt(s, pid, 7);
  s.push_back(',');
  putStamp(s, snapshot);
  for (int v = 0; v < 3; ++v) {
    s.push_back(',');
    putTenths(s, rnd.below(1000));
  }
  for (int v = 0; v < sizes; ++v) {
    s.push_back(',');
    putInt(s, rnd.below(500000));
  }
  s.push_back(',');
  s += kCommands[static_cast<unsigned>(pid) % 6];
  s.push_back('\n');
}

void putSnapshot(std::string& s, const Options& o, long long snapshot, Random& rnd) {
  putMarker(s, snapshot);
  putMeasure(s, "CPU_ALL", snapshot, 7, 1000, rnd);
  for (int c = 1; c <= o.Cpus; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "CPU%03d", c);
    putMeasure(s, name, snapshot, 5, 1000, rnd);
  }
  putMeasure(s, "MEM", snapshot, 15, 320000, rnd);
  putMeasure(s, "NET", snapshot, 4, 100000, rnd);
  putMeasure(s, "DISKBUSY", snapshot, o.Disks, 1000, rnd);
  putMeasure(s, "DISKREAD", snapshot, o.Disks, 50000, rnd);
  putMeasure(s, "DISKWRITE", snapshot, o.Disks, 50000, rnd);
  putMeasure(s, "DISKXFER", snapshot, o.Disks, 5000, rnd);
  const int sizes = o.Kind == Shape::Mixed ? 3 : 7;
  for (int p = 0; p < o.Processes; ++p) putTop(s, 1000 + 37 * p, snapshot, sizes, rnd);
  // Lines between snapshots that carry no stamp where a merger looks for one.
  s += "UARG,+";
  putStamp(s, snapshot);
  s += ",0001037,0000001,postgres,\"postgres: checkpointer\"\n";
  if (snapshot % 10 == 0) s += "BBBP,900,ps,\"snapshot boundary note\"\n";
}

long long parseSize(const char* text) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || v < 0) return -1;
  long long unit = 1;
  switch (*end) {
    case 'K':
      unit = 1LL << 10;
      ++end;
      break;
    case 'M':
      unit = 1LL << 20;
      ++end;
      break;
    case 'G':
      unit = 1LL << 30;
      ++end;
      break;
    default:
      break;
  }
  if (*end != '\0') return -1;
  return v * unit;
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: gen_recording [-s wide|short|mixed] [-f first] [-n snapshots | -b bytes]\n"
      "                     [-r seed] [-d disks] [-p processes] [-o file]\n",
      stderr);
  std::exit(64);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  int c;
  while ((c = getopt(argc, argv, "s:f:n:b:r:d:p:o:")) != -1) {
    long long v = c == 's' || c == 'o' ? 0 : parseSize(optarg);
    if (v < 0) usage();
    switch (c) {
      case 's':
        if (std::strcmp(optarg, "wide") == 0)
          o.Kind = Shape::Wide;
        else if (std::strcmp(optarg, "short") == 0)
          o.Kind = Shape::Short;
        else if (std::strcmp(optarg, "mixed") == 0)
          o.Kind = Shape::Mixed;
        else
          usage();
        break;
      case 'f':
        o.First = v;
        break;
      case 'n':
        o.Snapshots = v;
        break;
      case 'b':
        o.Bytes = v;
        break;
      case 'r':
        o.Seed = static_cast<std::uint64_t>(v);
        break;
      case 'd':
        o.Disks = static_cast<int>(v);
        break;
      case 'p':
        o.Processes = static_cast<int>(v);
        break;
      case 'o':
        o.Out = optarg;
        break;
      default:
        usage();
    }
  }
  if (optind != argc || o.First < 1 || (o.Snapshots > 0) == (o.Bytes > 0)) usage();
  const bool wide = o.Kind == Shape::Wide, mixed = o.Kind == Shape::Mixed;
  if (o.Disks < 0) o.Disks = wide ? 3000 : mixed ? 4 : 8;
  if (o.Processes < 0) o.Processes = wide ? 4 : mixed ? 50 : 300;
  if (mixed) o.Cpus = 8;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  int fd = 1;
  if (o.Out != nullptr) {
    fd = ::open(o.Out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      int err = errno;
      std::fprintf(stderr, "gen_recording: open %s: %s\n", o.Out, std::strerror(err));
      return 1;
    }
  }
  Sink sink(fd, o.Out != nullptr ? o.Out : "standard output");
  Random rnd(o.Seed);

  // The count line comes first, so with a size goal one snapshot is made ahead to learn how
  // many fit; snapshots differ in size only by a few digits.
  std::string first;
  putSnapshot(first, o, o.First, rnd);
  long long snapshots = o.Snapshots;
  if (snapshots == 0) {
    std::string header;
    putHeader(header, o, 1);
    long long room = o.Bytes - static_cast<long long>(header.size());
    auto per = static_cast<long long>(first.size());
    snapshots = room <= per ? 1 : (room + per / 2) / per;
  }

  putHeader(sink.buf(), o, snapshots);
  sink.buf() += first;
  for (long long n = o.First + 1; n < o.First + snapshots; ++n) {
    putSnapshot(sink.buf(), o, n, rnd);
    sink.maybeFlush();
  }
  sink.flush();
  if (fd != 1 && ::close(fd) != 0) {
    int err = errno;
    std::fprintf(stderr, "gen_recording: close %s: %s\n", o.Out, std::strerror(err));
    return 1;
  }
  return 0;
}
