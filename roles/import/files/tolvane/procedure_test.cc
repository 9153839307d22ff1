#include "procedure.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "scanner.h"
#include "scratch_tree.h"
#include "unique_fd.h"
#include "upload_record.h"

namespace {

// An environment variable set for the life of the object.
class EnvironmentScope {
 public:
  EnvironmentScope(const char* name, const std::string& value) : name_(name) {
    const char* saved = std::getenv(name);
    had_ = saved != nullptr;
    if (had_) saved_ = saved;
    setenv(name, value.c_str(), 1);
  }
  ~EnvironmentScope() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// Every entry beneath dir, one a line; empty for a missing or empty folder.
std::string listing(const std::string& dir) {
  std::string names;
  FILE* ls =
      popen(("cd '" + dir + "' 2>/dev/null && find . -mindepth 1 | LC_ALL=C sort").c_str(), "r");
  char line[4096];
  while (ls && fgets(line, sizeof line, ls)) names += line;
  if (ls) pclose(ls);
  return names;
}

// The whole procedure on a storage tree in a scratch folder, with a stand-in scanner that
// records its arguments and exits with the status written for it.
class ProcedureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("storage", 0755);
    tree.folder("storage/incoming", 0755);
    tree.folder("storage/other", 0755);
    tree.folder("outside", 0700);
    tree.file("outside/secret", "secret", 0600);
    tree.file("scanner",
              "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$0.args\"\n"
              "exit \"$(cat \"$0.status\" 2>/dev/null || echo 0)\"\n",
              0755);
    useBase(tree.at("storage"));
  }

  void useBase(const std::string& base) {
    layout = {base,
              base + "/incoming",
              base + "/watchfolder",
              base + "/quarantine",
              tree.at("scanner"),
              base + "/staging"};
  }

  std::string in(std::string_view relative) const {
    return layout.Base + "/" + std::string(relative);
  }

  // Runs the procedure; the log's messages, each line's stamp checked and taken off.
  int run(std::vector<std::string> paths, bool scan = false) {
    ScratchTree logDir;
    UniqueFd log(open(logDir.at("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    Options opts;
    opts.Scan = scan;
    opts.Args.SrcPaths = std::move(paths);
    UniqueFd recordFile(
        open(logDir.at("records").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    int status = processUploadsIn(layout, opts, log.get(), Lookup::Kernel, {}, recordFile.get());
    // The records without their times (which must be there and be numbers) and line ends.
    records.clear();
    static const std::regex times(
        R"(,"claim_seconds":\d+\.\d{6},"scan_seconds":\d+\.\d{6},"move_seconds":\d+\.\d{6}\}\n)");
    std::istringstream lines(logDir.contents("records"));
    for (std::string record; std::getline(lines, record);) {
      record += "\n";
      const std::string timeless = std::regex_replace(record, times, "}");
      EXPECT_NE(timeless, record);
      records.push_back(timeless);
    }
    messages.clear();
    const std::string text = logDir.contents("log");
    static const std::regex line(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ([^\n]*)\n)");
    std::string unmatched = std::regex_replace(text, line, "");
    EXPECT_EQ(unmatched, "") << text;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      messages.push_back((*it)[2]);
    }
    return status;
  }

  std::string moved(const std::string& from, const std::string& to) const {
    return from + " moved to " + to;
  }

  void expectOutsideUntouched() const {
    EXPECT_EQ(tree.modeOf("outside"), 0700);
    EXPECT_EQ(tree.modeOf("outside/secret"), 0600);
    EXPECT_EQ(tree.contents("outside/secret"), "secret");
  }

  ScratchTree tree;
  Layout layout;
  std::vector<std::string> messages;
  std::vector<std::string> records;
  UmaskScope mask{022};
};

TEST_F(ProcedureTest, MovesIntoTheMirroredFolder) {
  tree.folder("storage/incoming/a b");
  tree.file("storage/incoming/a b/\xC3\x89t\xC3\xA9.txt", "e", 0600);
  tree.file("storage/other/My File.txt", "m", 04777);
  tree.folder("storage/incoming/album", 0700);
  tree.file("storage/incoming/album/inner", "i", 0600);
  tree.folder("storage/incoming2");
  tree.file("storage/incoming2/x.txt");
  const std::vector<std::string> paths = {in("incoming/a b/\xC3\x89t\xC3\xA9.txt"),
                                          in("other/My File.txt"), in("incoming/album"),
                                          in("incoming2/x.txt")};
  EXPECT_EQ(run(paths), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          moved(paths[0], in("watchfolder/a b/Ete.txt")),
                          moved(paths[1], in("other/My_File.txt")),
                          moved(paths[2], in("watchfolder/album")),
                          moved(paths[3], in("watchfolder2/x.txt")),
                      }));
  EXPECT_EQ(tree.modeOf("storage/watchfolder/a b/Ete.txt"), 0644);
  EXPECT_EQ(tree.modeOf("storage/watchfolder/a b"), 0755);
  EXPECT_EQ(tree.modeOf("storage/other/My_File.txt"), 0644);
  EXPECT_EQ(tree.modeOf("storage/watchfolder/album"), 0755);
  EXPECT_EQ(tree.modeOf("storage/watchfolder/album/inner"), 0644);  // all of a folder
  EXPECT_EQ(tree.contents("storage/watchfolder2/x.txt"), "");
  EXPECT_FALSE(tree.exists("storage/incoming/album"));
}

// Each failing path comes after one that is moved and before one that is never looked at.
TEST_F(ProcedureTest, FirstFailureEndsTheRun) {
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {layout.Base + "x/f", "file not in base dir (" + layout.Base + "): " + layout.Base + "x/f"},
      {in("../etc/f"), "file not in base dir (" + layout.Base + "): " + in("../etc/f")},
      {"-h", "file not in base dir (" + layout.Base + "): -h"},
      {in("incoming/missing"), "stat " + in("incoming/missing") + ": no such file or directory"},
      {in("incoming/file.txt/x"), "stat " + in("incoming/file.txt/x") + ": not a directory"},
      {in("incoming/dir/"),
       "rename " + in("incoming/dir/") + " " + in("watchfolder/dir/") + ": file exists"},
      {in("other/dir"), "rename " + in("other/dir") + " " + in("other/dir") + ": file exists"},
      {layout.Base, "rename " + layout.Base + " " + layout.Base + ": file exists"},
      {in("incoming/\xCC\x81"),
       "rename " + in("incoming/\xCC\x81") + " " + in("watchfolder/") + ": file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tree.file("storage/incoming/first");
    tree.file("storage/incoming/last");
    tree.file("storage/incoming/file.txt");
    tree.file("storage/incoming/\xCC\x81");
    if (!tree.exists("storage/incoming/dir")) tree.folder("storage/incoming/dir", 0700);
    if (!tree.exists("storage/other/dir")) tree.folder("storage/other/dir", 0700);
    EXPECT_EQ(run({in("incoming/first"), c.path, in("incoming/last")}), 1);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            moved(in("incoming/first"), in("watchfolder/first")), c.message}));
    EXPECT_TRUE(tree.exists("storage/incoming/last"));
  }
  // Folders were given their mode before the move failed; the mirrored one was made.
  EXPECT_EQ(tree.modeOf("storage/incoming/dir"), 0755);
  EXPECT_EQ(tree.modeOf("storage/other/dir"), 0755);
  EXPECT_TRUE(tree.isFolder("storage/watchfolder/dir"));
}

// Each path's record tells how it ended, as the failure decided it where it was met: one run
// per outcome, its upload named like the log message of another outcome.
TEST_F(ProcedureTest, RecordOfEachOutcome) {
  const std::string trap = " exit status 1";
  tree.file("storage/incoming/ok" + trap, "12345", 0600);
  tree.file("storage/incoming/pipe-src");
  ASSERT_EQ(mkfifo(tree.at("storage/incoming/fifo" + trap).c_str(), 0600), 0);
  tree.folder("storage/incoming/sub");
  tree.file("storage/incoming/sub/f", "f");
  tree.folder("storage/watchfolder");
  tree.file("storage/watchfolder/sub", "in the way");
  tree.file("storage/incoming/bad", "virus", 0600);
  tree.file("storage/incoming/broken", "b", 0600);
  const std::string q = layout.Quarantine, w = in("watchfolder");
  // The stand-in scanner takes "bad" into the quarantine and reports 1, fails on "broken".
  tree.file("scanner",
            "#!/bin/sh\ncase \"${11}\" in */bad) mv \"${11}\" " + q +
                "/; exit 1;; */broken) exit 2;; esac\nexit 0\n",
            0755);
  const auto line = [](const std::string& path, const std::string& outcome,
                       const std::string& target, const std::string& message,
                       const std::string& phase, const std::string& size) {
    return R"({"version":1,"path":)" + jsonString(path) + R"(,"outcome":")" + outcome +
           R"(","target":)" + (target.empty() ? "null" : jsonString(target)) +
           R"(,"signature":null,"message":)" + jsonString(message) + R"(,"phase":")" + phase +
           R"(","size":)" + size + "}";
  };
  struct Case {
    std::string path;
    bool scan;
    std::string record;
  } cases[] = {
      {in("incoming/ok" + trap), false,
       line(in("incoming/ok" + trap), "filed", w + "/ok_exit_status_1",
            moved(in("incoming/ok" + trap), w + "/ok_exit_status_1"), "move", "5")},
      {in("incoming/fifo" + trap), false,
       line(in("incoming/fifo" + trap), "refused", "",
            "not a regular file or folder (named pipe): " + in("incoming/fifo" + trap), "claim",
            "null")},
      {in("incoming/missing" + trap), false,
       line(in("incoming/missing" + trap), "gone", "",
            "stat " + in("incoming/missing" + trap) + ": no such file or directory", "claim",
            "null")},
      {in("incoming/sub/f"), false,
       line(in("incoming/sub/f"), "clash", w + "/sub", "mkdir " + w + "/sub/: not a directory",
            "move", "1")},
      {in("incoming/bad"), true, line(in("incoming/bad"), "infected", q, "exit status 1", "scan", "5")},
      {in("incoming/broken"), true, line(in("incoming/broken"), "failed", "", "exit status 2", "scan", "1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run({c.path}, c.scan), c.path.ends_with("ok" + trap) ? 0 : 1);
    EXPECT_EQ(records, std::vector<std::string>{c.record});
  }
  EXPECT_EQ(tree.contents("storage/quarantine/bad"), "virus");
  EXPECT_TRUE(tree.exists("storage/incoming/broken"));
}

// A failure leaves the later paths untouched, and says so in their records.
TEST_F(ProcedureTest, RecordsOfPathsAfterAFailure) {
  tree.file("storage/incoming/first", "1");
  tree.file("storage/incoming/later", "2");
  EXPECT_EQ(run({in("incoming/first"), in("incoming/missing"), in("incoming/later")}), 1);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find(R"("outcome":"filed")"), std::string::npos);
  EXPECT_NE(records[1].find(R"("outcome":"gone")"), std::string::npos);
  EXPECT_EQ(records[2], R"({"version":1,"path":)" + jsonString(in("incoming/later")) +
                            R"(,"outcome":"failed","target":null,"signature":null,)"
                            R"("message":"not tried: an earlier path failed","phase":null,"size":null})");
  EXPECT_TRUE(tree.exists("storage/incoming/later"));
}

TEST_F(ProcedureTest, SamePathTwice) {
  tree.file("storage/incoming/f");
  tree.file("storage/other/clean.txt");
  EXPECT_EQ(run({in("other/clean.txt"), in("other/clean.txt"), in("incoming/f"), in("incoming/f")}),
            1);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          moved(in("other/clean.txt"), in("other/clean.txt")),
                          moved(in("other/clean.txt"), in("other/clean.txt")),
                          moved(in("incoming/f"), in("watchfolder/f")),
                          "stat " + in("incoming/f") + ": no such file or directory",
                      }));
  EXPECT_TRUE(tree.exists("storage/other/clean.txt"));
}

// A folder that is its own target fails the same way with the scan and without, before the
// scanner is started or anything staged, and stays where it is.
TEST_F(ProcedureTest, AFolderItsOwnTargetFailsAlikeWithTheScan) {
  tree.folder("storage/other/adir", 0700);
  tree.file("storage/other/adir/f", "f");
  for (bool scan : {false, true}) {
    SCOPED_TRACE(scan ? "scan" : "no scan");
    EXPECT_EQ(run({in("other/adir")}, scan), 1);
    EXPECT_EQ(messages, (std::vector<std::string>{"rename " + in("other/adir") + " " +
                                                  in("other/adir") + ": file exists"}));
    EXPECT_EQ(tree.contents("storage/other/adir/f"), "f");
    EXPECT_FALSE(tree.exists("scanner.args"));
  }
  EXPECT_FALSE(tree.exists("storage/staging/run-" + std::to_string(getpid()) + "-0"));
}

// Different uploads that clean to one name are all kept; an upload of the same name again
// replaces its earlier version.
TEST_F(ProcedureTest, CollidingNamesAreAllKept) {
  tree.file("storage/incoming/\xC3\x89.txt", "first");
  tree.file("storage/incoming/E.txt", "second");
  tree.file("storage/incoming/E+.txt", "third");
  EXPECT_EQ(run({in("incoming/\xC3\x89.txt"), in("incoming/E.txt")}), 0);
  tree.file("storage/incoming/\xC3\x89.txt", "first, again");
  EXPECT_EQ(run({in("incoming/\xC3\x89.txt"), in("incoming/E+.txt")}), 0);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          moved(in("incoming/\xC3\x89.txt"), in("watchfolder/E.txt")),
                          moved(in("incoming/E+.txt"), in("watchfolder/E_.txt")),
                      }));
  EXPECT_EQ(tree.contents("storage/watchfolder/E.txt"), "first, again");
  EXPECT_EQ(tree.contents("storage/watchfolder/E-2.txt"), "second");
  EXPECT_EQ(tree.contents("storage/watchfolder/E_.txt"), "third");
}

// Only files and folders are filed; anything else is refused as what it is, before its mode
// changes or it is opened.
TEST_F(ProcedureTest, NamedPipeIsRefused) {
  tree.fifo("storage/incoming/pipe", 0600);
  for (bool scan : {false, true}) {
    EXPECT_EQ(run({in("incoming/pipe")}, scan), 1);
    EXPECT_EQ(messages, (std::vector<std::string>{"not a regular file or folder (named pipe): " +
                                                  in("incoming/pipe")}));
    EXPECT_EQ(tree.modeOf("storage/incoming/pipe"), 0600);
  }
}

// Planted links: refused before anything changes; nothing outside changes.
TEST_F(ProcedureTest, LinksThatLeadOutsideAreRefused) {
  struct Case {
    const char* link;
    std::string target;
    std::string path;  // below the base
  } cases[] = {
      {"storage/incoming/rel", "../../outside/secret", "incoming/rel"},
      {"storage/incoming/abs", tree.at("outside/secret"), "incoming/abs"},
      {"storage/incoming/dir", "../../outside", "incoming/dir/secret"},
      {"storage/incoming/up", "..", "incoming/up/../outside/secret"},
      {"storage/incoming/hop", "up/../outside/secret", "incoming/hop"},
  };
  tree.link("storage/incoming/up", "..");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!tree.exists(c.link)) tree.link(c.link, c.target);
    EXPECT_EQ(run({in(c.path)}), 1);
    EXPECT_EQ(messages, (std::vector<std::string>{"file not in base dir (" + layout.Base +
                                                  "): " + in(c.path)}));
    EXPECT_TRUE(tree.isLink(c.link));
    expectOutsideUntouched();
  }
  EXPECT_FALSE(tree.exists("storage/watchfolder"));
}

TEST_F(ProcedureTest, TargetFolderLinkedOutsideIsRefused) {
  tree.folder("storage/watchfolder", 0755);
  tree.link("storage/watchfolder/d", "../../outside");
  tree.folder("storage/incoming/d");
  tree.file("storage/incoming/d/secret", "upload", 0600);
  EXPECT_EQ(run({in("incoming/d/secret")}), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"file not in base dir (" + layout.Base +
                                                "): " + in("incoming/d/secret")}));
  EXPECT_EQ(tree.contents("storage/incoming/d/secret"), "upload");
  expectOutsideUntouched();
}

// Links that stay inside the base are refused as well: one to the quarantine would expose it,
// one to another uploader's folder would file that uploader's upload, one filed into the watch
// folder would lead later moves elsewhere. Nothing changes, neither the link nor its target.
TEST_F(ProcedureTest, LinksInsideTheBaseAreRefusedToo) {
  struct Case {
    const char* link;
    const char* target;
    const char* path;  // below the base
  } cases[] = {
      {"storage/incoming/a/q", "../../quarantine", "incoming/a/q"},
      {"storage/incoming/a/d", "../b", "incoming/a/d/r"},
      {"storage/incoming/a/t", "../b/r", "incoming/a/t"},
      {"storage/watchfolder/a/x", "../b", "incoming/a/x/f"},
      {"storage/incoming/a/self", ".", "incoming/a/self/f"},
  };
  tree.folder("storage/quarantine", 0700);
  tree.file("storage/quarantine/held", "virus", 0600);
  tree.folder("storage/incoming/a", 0755);
  tree.folder("storage/incoming/b", 0700);
  tree.file("storage/incoming/b/r", "b's upload", 0600);
  tree.folder("storage/incoming/a/x", 0755);
  tree.file("storage/incoming/a/x/f", "a's upload", 0600);
  tree.file("storage/incoming/a/f", "a's other upload", 0600);
  tree.folder("storage/watchfolder", 0755);
  tree.folder("storage/watchfolder/a", 0755);
  tree.folder("storage/watchfolder/b", 0755);
  for (const Case& c : cases) {
    for (bool scan : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (scan ? " -s" : ""));
      if (!tree.exists(c.link)) tree.link(c.link, c.target);
      EXPECT_EQ(run({in(c.path)}, scan), 1);
      EXPECT_EQ(messages, (std::vector<std::string>{"file not in base dir (" + layout.Base +
                                                    "): " + in(c.path)}));
      EXPECT_TRUE(tree.isLink(c.link));
      EXPECT_FALSE(tree.exists("scanner.args"));
    }
  }
  EXPECT_EQ(tree.modeOf("storage/quarantine"), 0700);
  EXPECT_EQ(tree.modeOf("storage/incoming/b/r"), 0600);
  EXPECT_EQ(tree.contents("storage/incoming/b/r"), "b's upload");
  EXPECT_EQ(tree.modeOf("storage/incoming/a/x/f"), 0600);
  EXPECT_FALSE(tree.exists("storage/watchfolder/b/f"));
  EXPECT_FALSE(tree.exists("storage/watchfolder/a/q"));
}

// A regular file with a second name elsewhere keeps its mode: 0644 would show it to everyone
// under that other name too.
TEST_F(ProcedureTest, HardLinkedFileIsRefusedBeforeItsModeChanges) {
  tree.file("storage/incoming/shared", "private", 0600);
  ASSERT_EQ(link(tree.at("storage/incoming/shared").c_str(), tree.at("outside/other").c_str()), 0);
  for (bool scan : {false, true}) {
    EXPECT_EQ(run({in("incoming/shared")}, scan), 1);
    EXPECT_EQ(messages, (std::vector<std::string>{"file has more than one hard link: " +
                                                  in("incoming/shared")}));
    EXPECT_EQ(tree.modeOf("outside/other"), 0600);
    EXPECT_FALSE(tree.exists("scanner.args"));
  }
}

// The scanner is given the upload's path in the program's private staging folder, where no
// uploader can rename or swap anything; every other argument is fixed.
TEST_F(ProcedureTest, ScanOfTheStagedUpload) {
  tree.file("storage/incoming/clean", "c", 0600);
  EXPECT_EQ(run({in("incoming/clean")}, true), 0);
  EXPECT_EQ(tree.modeOf("storage/quarantine"), 0755);
  EXPECT_EQ(tree.modeOf("storage/staging"), 0700);
  std::vector<std::string> args;
  std::istringstream recorded(tree.contents("scanner.args"));
  for (std::string arg; std::getline(recorded, arg);) args.push_back(arg);
  ASSERT_EQ(args.size(), 12u);
  EXPECT_TRUE(
      std::regex_match(args.back(), std::regex(layout.Staging + "/run-[0-9]+-[0-9]+/clean")))
      << args.back();
  args.pop_back();
  std::vector<std::string> fixed = scannerArguments(layout.ClamscanPath, layout.Quarantine, "");
  fixed.pop_back();
  EXPECT_EQ(args, fixed);
  EXPECT_TRUE(tree.exists("storage/watchfolder/clean"));
  EXPECT_FALSE(tree.exists("storage/incoming/clean"));
  EXPECT_EQ(listing(tree.at("storage/staging")), "");
}

TEST_F(ProcedureTest, ScanFailureStopsBeforeTheMove) {
  tree.file("storage/incoming/infected", "x", 0600);
  tree.file("scanner.status", "2");
  EXPECT_EQ(run({in("incoming/infected")}, true), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"exit status 2"}));
  EXPECT_EQ(tree.contents("storage/incoming/infected"), "x");
  EXPECT_TRUE(tree.isFolder("storage/quarantine"));
  EXPECT_EQ(listing(tree.at("storage/staging")), "");

  ASSERT_EQ(unlink(tree.at("scanner").c_str()), 0);
  EXPECT_EQ(run({in("incoming/infected")}, true), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"fork/exec " + layout.ClamscanPath +
                                                ": no such file or directory"}));
  EXPECT_EQ(tree.modeOf("storage/incoming/infected"), 0644);
}

// What the scanner takes into the quarantine is gone from the incoming tree too; a folder keeps
// the rest where it was.
TEST_F(ProcedureTest, WhatTheScannerTookIsGone) {
  tree.file("scanner",
            "#!/bin/sh\nf=\"${11}\"\n"
            "if [ -d \"$f\" ]; then mv \"$f/bad\" " +
                layout.Quarantine +
                "/; "
                "else mv \"$f\" " +
                layout.Quarantine + "/; fi\nexit 1\n",
            0755);
  tree.file("storage/incoming/infected", "x", 0600);
  tree.folder("storage/incoming/album", 0700);
  tree.file("storage/incoming/album/bad", "b", 0600);
  tree.file("storage/incoming/album/good", "g", 0600);
  EXPECT_EQ(run({in("incoming/infected")}, true), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"exit status 1"}));
  EXPECT_EQ(run({in("incoming/album")}, true), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"exit status 1"}));
  EXPECT_EQ(tree.contents("storage/quarantine/infected"), "x");
  EXPECT_EQ(tree.contents("storage/quarantine/bad"), "b");
  EXPECT_FALSE(tree.exists("storage/incoming/infected"));
  EXPECT_EQ(tree.contents("storage/incoming/album/good"), "g");
  EXPECT_FALSE(tree.exists("storage/incoming/album/bad"));
  EXPECT_EQ(listing(tree.at("storage/staging")), "");
}

// While the scanner runs, the uploader still has the upload's name: taking it away, or putting
// something else in its place, files nothing; renaming a folder of its path away and back does
// not matter, as the scanner never goes that way. The stand-in scanner says when it runs (in its
// temporary folder, the one place outside the upload it may write) and waits for the uploader's
// action to be done.
TEST_F(ProcedureTest, WhatTheUploaderDoesWhileTheScannerRuns) {
  const std::string up = in("incoming/u/up"), u = in("incoming/u");
  struct Case {
    std::string action;
    std::string message;
  } cases[] = {
      {"mv '" + u + "' '" + u + ".away' && mv '" + u + ".away' '" + u + "'",
       moved(up, in("watchfolder/u/up"))},
      {"rm '" + up + "'", "file removed while being processed: " + up},
      {"mv '" + up + "' '" + up + ".away'", "file removed while being processed: " + up},
      {"echo decoy > '" + up + ".new' && mv '" + up + ".new' '" + up + "'",
       "file changed while being processed: " + up},
      {"echo new > '" + u + "/sibling'", moved(up, in("watchfolder/u/up"))},
  };
  tree.folder("tmp", 0700);
  const std::string tmp = tree.at("tmp");
  EnvironmentScope tmpdir("TMPDIR", tmp);
  tree.file("scanner",
            "#!/bin/sh\n: > \"$TMPDIR/scanning\"\n"
            "while [ ! -e \"$TMPDIR/go\" ]; do sleep 0.01; done\n",
            0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    system(("rm -rf '" + u + "' '" + u + ".away' '" + tmp + "'/*").c_str());
    tree.folder("storage/incoming/u", 0755);
    tree.file("storage/incoming/u/up", "upload", 0600);
    bool acted = false;
    std::thread uploader([&] {
      for (int waited = 0; waited < 10000 && !tree.exists("tmp/scanning"); ++waited) usleep(1000);
      acted = tree.exists("tmp/scanning") && system(c.action.c_str()) == 0;
      tree.file("tmp/go");
    });
    run({up}, true);
    uploader.join();
    EXPECT_TRUE(acted) << "the uploader never acted while the scanner ran";
    EXPECT_EQ(messages, (std::vector<std::string>{c.message}));
    if (c.message.find(" moved to ") != std::string::npos) {
      EXPECT_EQ(tree.contents("storage/watchfolder/u/up"), "upload");
    } else {
      EXPECT_FALSE(tree.exists("storage/watchfolder/u/up"));
    }
    unlink(tree.at("storage/watchfolder/u/up").c_str());
    EXPECT_EQ(listing(tree.at("storage/staging")), "");
  }
}

// The staging folder must be the program's own and closed to everyone else; nothing in it is
// ever taken for an upload.
TEST_F(ProcedureTest, TheStagingFolderIsPrivate) {
  tree.file("storage/incoming/up", "u", 0600);
  tree.folder("storage/staging", 0755);
  EXPECT_EQ(run({in("incoming/up")}, true), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"staging folder not private: " + layout.Staging}));
  EXPECT_EQ(tree.contents("storage/incoming/up"), "u");
  ASSERT_EQ(rmdir(tree.at("storage/staging").c_str()), 0);
  tree.link("storage/staging", "../outside");
  EXPECT_EQ(run({in("incoming/up")}, true), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"staging folder not private: " + layout.Staging}));
  ASSERT_EQ(unlink(tree.at("storage/staging").c_str()), 0);
  tree.folder("storage/staging", 0700);
  tree.file("storage/staging/x", "x", 0600);
  EXPECT_EQ(run({in("staging/x")}), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"file not in base dir (" + layout.Base +
                                                "): " + in("staging/x")}));
  expectOutsideUntouched();
}

TEST_F(ProcedureTest, QuarantineThatCannotBeMade) {
  tree.file("storage/incoming/f");
  tree.file("storage/quarantine", "in the way");
  EXPECT_EQ(run({in("incoming/f")}, true), 1);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"mkdir " + layout.Quarantine + ": not a directory"}));
  EXPECT_FALSE(tree.exists("scanner.args"));
  EXPECT_TRUE(tree.exists("storage/incoming/f"));
}

// Another process keeps swapping a folder of the upload's path, and one of the target's, for a
// link to outside while uploads are processed: whatever each run decides, nothing outside moves
// or changes its mode.
TEST_F(ProcedureTest, FolderSwappedForALinkMidRunLeadsNowhereOutside) {
  tree.folder("outside/up", 0700);
  tree.file("outside/up/f", "secret", 0600);
  tree.folder("outside/down", 0700);
  tree.folder("storage/incoming/d", 0755);
  tree.link("storage/incoming/swap", tree.at("outside/up"));
  tree.folder("storage/watchfolder", 0755);
  tree.folder("storage/watchfolder/d", 0755);
  tree.link("storage/watchfolder/swap", "../../outside/down");
  UniqueFd upload(open(tree.at("storage/incoming/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(upload.valid());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string pairs[][2] = {
        {tree.at("storage/incoming/d"), tree.at("storage/incoming/swap")},
        {tree.at("storage/watchfolder/d"), tree.at("storage/watchfolder/swap")}};
    while (!stop.load()) {
      for (const auto& pair : pairs) {
        renameat2(AT_FDCWD, pair[0].c_str(), AT_FDCWD, pair[1].c_str(), RENAME_EXCHANGE);
      }
    }
  });
  // No ASSERT while the swapper runs: a fatal failure would leave it running.
  for (int round = 0; round < 400; ++round) {
    UniqueFd file(openat(upload.get(), "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(file.valid());
    if (!file.valid()) break;
    file.reset();
    run({in("incoming/d/f")});
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(tree.modeOf("outside/up"), 0700);
  EXPECT_EQ(tree.modeOf("outside/up/f"), 0600);
  EXPECT_EQ(tree.contents("outside/up/f"), "secret");
  EXPECT_EQ(tree.modeOf("outside/down"), 0700);
  EXPECT_FALSE(tree.exists("outside/down/f"));
  EXPECT_FALSE(tree.exists("outside/up/d"));
  expectOutsideUntouched();
}

}  // namespace
