#include "procedure.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "scanner.h"
#include "scratch_tree.h"
#include "unique_fd.h"

namespace {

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
    layout = {base, base + "/incoming", base + "/watchfolder", base + "/quarantine",
              tree.at("scanner")};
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
    int status = processUploadsIn(layout, opts, log.get());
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
  EXPECT_EQ(tree.modeOf("storage/watchfolder/album/inner"), 0600);  // only the path given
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

TEST_F(ProcedureTest, LaterOfCollidingNamesWins) {
  tree.file("storage/incoming/\xC3\x89.txt", "first");
  tree.file("storage/incoming/E.txt", "second");
  EXPECT_EQ(run({in("incoming/\xC3\x89.txt"), in("incoming/E.txt")}), 0);
  EXPECT_EQ(tree.contents("storage/watchfolder/E.txt"), "second");
}

TEST_F(ProcedureTest, NamedPipeKeepsItsModeAndMoves) {
  tree.fifo("storage/incoming/pipe", 0600);
  EXPECT_EQ(run({in("incoming/pipe")}), 0);
  EXPECT_EQ(tree.modeOf("storage/watchfolder/pipe"), 0600);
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

TEST_F(ProcedureTest, ScanWithTheQuarantineInPlace) {
  tree.file("storage/incoming/clean", "c", 0600);
  EXPECT_EQ(run({in("incoming/clean")}, true), 0);
  EXPECT_EQ(tree.modeOf("storage/quarantine"), 0755);
  std::string expected;
  for (const std::string& arg :
       scannerArguments(layout.Scanner, layout.Quarantine, in("incoming/clean"))) {
    expected += arg + "\n";
  }
  EXPECT_EQ(tree.contents("scanner.args"), expected);
  EXPECT_TRUE(tree.exists("storage/watchfolder/clean"));
}

TEST_F(ProcedureTest, ScanFailureStopsBeforeTheMove) {
  tree.file("storage/incoming/infected", "x", 0600);
  tree.file("scanner.status", "1");
  EXPECT_EQ(run({in("incoming/infected")}, true), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"exit status 1"}));
  EXPECT_TRUE(tree.exists("storage/incoming/infected"));
  EXPECT_TRUE(tree.isFolder("storage/quarantine"));

  ASSERT_EQ(unlink(tree.at("scanner").c_str()), 0);
  EXPECT_EQ(run({in("incoming/infected")}, true), 1);
  EXPECT_EQ(messages, (std::vector<std::string>{"fork/exec " + layout.Scanner +
                                                ": no such file or directory"}));
  EXPECT_EQ(tree.modeOf("storage/incoming/infected"), 0644);
}

// The scanner resolves the path itself. Here the scanner is the one acting, as an uploader would
// while it runs: a folder of the path renamed away and back, or the upload renamed or given a new
// mode, is noticed; an upload arriving beside it is not.
TEST_F(ProcedureTest, WhatChangesWhileTheScannerRunsIsNoticed) {
  struct Case {
    const char* action;  // shell, with $f the path being scanned
    bool changed;
  } cases[] = {
      {"d=$(dirname \"$f\"); mv \"$d\" \"$d.away\" && mv \"$d.away\" \"$d\"", true},
      {"mv \"$f\" \"$f.away\" && mv \"$f.away\" \"$f\"", true},
      {"chmod 600 \"$f\"", true},
      {"d=$(dirname \"$(dirname \"$f\")\"); mv \"$d\" \"$d.x\" && mv \"$d.x\" \"$d\"", true},
      {"echo new > \"$(dirname \"$f\")/sibling\"", false},
      {"true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    tree.file("scanner", std::string("#!/bin/sh\nf=\"${11}\"\n") + c.action + "\n", 0755);
    if (!tree.exists("storage/incoming/u")) tree.folder("storage/incoming/u", 0755);
    tree.file("storage/incoming/u/up", "upload", 0600);
    EXPECT_EQ(run({in("incoming/u/up")}, true), c.changed ? 1 : 0);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            c.changed ? "file changed while being processed: " + in("incoming/u/up")
                                      : moved(in("incoming/u/up"), in("watchfolder/u/up"))}));
    EXPECT_EQ(tree.exists("storage/incoming/u/up"), c.changed);
    EXPECT_EQ(tree.exists("storage/watchfolder/u/up"), !c.changed);
    unlink(tree.at("storage/watchfolder/u/up").c_str());
  }
}

TEST_F(ProcedureTest, QuarantineThatCannotBeMade) {
  tree.file("storage/incoming/f");
  tree.file("storage/quarantine", "in the way");
  EXPECT_EQ(run({in("incoming/f")}, true), 1);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"mkdir " + layout.Quarantine + ": not a directory"}));
  EXPECT_FALSE(tree.exists("scanner.args"));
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
