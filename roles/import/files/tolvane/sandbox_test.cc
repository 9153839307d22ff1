/*
 * Runs shell commands in the scanner's place under the ruleset that scannerRuleset builds, and
 * judges the confinement by their exit status and by what is left in a scratch tree. The upload,
 * its folder and the quarantine are held as descriptors, put into a ScanScope, and the resulting
 * ruleset goes to runToCompletion, whose child confines itself before the exec. TMPDIR has to
 * point into the tree before the ruleset is built, because the ruleset takes the temporary folder
 * from it.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "scanner.h"
#include "scratch_tree.h"
#include "skip_test.h"

namespace {

UniqueFd held(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// An upload in a's folder, another in a's and one in b's, a quarantine, a temporary folder and
// a file outside; a stand-in scanner that runs the shell code it is given.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.folder("storage");
    tree.folder("storage/in");
    tree.folder("storage/in/a", 0755);
    tree.file("storage/in/a/up", "upload", 0644);
    tree.file("storage/in/a/sibling", "sibling", 0644);
    tree.folder("storage/in/b", 0755);
    tree.file("storage/in/b/other", "b's", 0644);
    tree.folder("storage/q", 0700);
    tree.folder("tmp", 0700);
    tree.folder("outside", 0755);
    tree.file("outside/secret", "secret", 0644);
    // The action arrives as the script's only argument, and the script exits with the status of
    // the last command that eval ran.
    tree.file("scanner", "#!/bin/sh\neval \"$1\"\n", 0755);
    const char* saved = std::getenv("TMPDIR");
    // Copied before setenv below, which may invalidate the pointer getenv returned; hadTmp tells
    // an empty value from an unset one.
    savedTmp = saved ? saved : "";
    hadTmp = saved != nullptr;
    setenv("TMPDIR", tree.at("tmp").c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp) {
      setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Runs action under the ruleset for upload (in a's folder unless parent is given).
  int runConfined(const std::string& action, const std::string& upload = "storage/in/a/up") {
    UniqueFd object = held(tree.at(upload));
    // The upload's path needs a slash: "storage/in/a/up" gives "storage/in/a", which stands in for
    // the staging folder.
    UniqueFd parent = held(tree.at(upload.substr(0, upload.rfind('/'))));
    UniqueFd quarantine = held(tree.at("storage/q"));
    ScanScope scope;
    scope.Object = object.get();
    scope.Staged = parent.get();
    scope.Quarantine = quarantine.get();
    // ClamscanPath is only a view, so this string must outlive the call to scannerRuleset.
    const std::string scanner = tree.at("scanner");
    scope.ClamscanPath = scanner;
    UniqueFd ruleset = scannerRuleset(scope);
    if (!ruleset.valid()) return -1;
    Error err = runToCompletion({scanner, action}, ruleset.get());
    if (!err) return 0;
    // The prefix is 12 characters long, so "exit status 2" gives 2; a signal or a failed start
    // gives -2, and -1 is kept for a missing Landlock.
    return err.text().starts_with("exit status ") ? std::atoi(err.text().c_str() + 12) : -2;
  }

  ScratchTree tree;
  std::string savedTmp;
  bool hadTmp = false;
};

TEST_F(SandboxTest, TheScannerReachesTheUploadAndNothingElse) {
  const std::string a = tree.at("storage/in/a"), b = tree.at("storage/in/b"),
                    q = tree.at("storage/q"), t = tree.at("tmp"), out = tree.at("outside");
  // The cases share one tree and run in order. The linking case stands last because it removes
  // a/up, which runConfined opens anew for every case.
  struct Case {
    std::string action;
    bool allowed;
  } cases[] = {
      {"cat " + a + "/up", true},
      {"cat " + a + "/sibling", false},
      {"cat " + b + "/other", false},
      {"cat " + out + "/secret", false},
      {"cat /etc/shadow || cat /etc/passwd", false},
      {"echo x > " + q + "/lock && rm " + q + "/lock", true},
      {"mkdir " + a + "/.unlink && rmdir " + a + "/.unlink", true},
      {"mkdir " + t + "/scan && echo x > " + t + "/scan/f && cat " + t + "/scan/f && rm -r " + t +
           "/scan",
       true},
      {"echo x > " + b + "/new", false},
      {"echo x > " + out + "/new", false},
      {"mv " + b + "/other " + q + "/", false},
      {"ln " + a + "/up " + q + "/up && rm " + a + "/up", true},  // how the scanner quarantines
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    int status = runConfined(c.action);
    if (status == -1) SKIP_OR_FAIL_UNDER_CI("no Landlock in this kernel");
    if (c.allowed) {
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_NE(status, 0);
    }
  }
  // An exit status does not tell what a command left behind, so the tree itself is checked too.
  EXPECT_EQ(tree.contents("storage/q/up"), "upload");
  EXPECT_EQ(tree.contents("storage/in/b/other"), "b's");
  EXPECT_FALSE(tree.exists("storage/in/b/new"));
  EXPECT_FALSE(tree.exists("outside/new"));
}

// A folder upload is read whole; what the scanner takes from it, it takes into the quarantine.
TEST_F(SandboxTest, AFolderIsReadWhole) {
  tree.folder("storage/in/a/album", 0755);
  tree.file("storage/in/a/album/track", "t", 0644);
  const std::string album = tree.at("storage/in/a/album"), q = tree.at("storage/q");
  UniqueFd object = held(album);
  UniqueFd parent = held(tree.at("storage/in/a"));
  UniqueFd quarantine = held(q);
  const std::string scanner = tree.at("scanner");
  // With Folder set, the album's rule adds listing to reading, and both hold for everything
  // beneath it.
  ScanScope scope{object.get(), true, parent.get(), quarantine.get(), scanner};
  UniqueFd ruleset = scannerRuleset(scope);
  if (!ruleset.valid()) SKIP_OR_FAIL_UNDER_CI("no Landlock in this kernel");
  EXPECT_FALSE(
      runToCompletion({scanner, "ls " + album + " && cat " + album + "/track && ln " + album +
                                    "/track " + q + "/track && rm " + album + "/track"},
                      ruleset.get()));
  EXPECT_EQ(tree.contents("storage/q/track"), "t");
  // The staging folder's rule grants linking and removing but no reading, so a file beside the
  // album stays unreadable. The ruleset can be used twice, as only the child is restricted by it.
  EXPECT_TRUE(runToCompletion({scanner, "cat " + tree.at("storage/in/a/up")}, ruleset.get()));
}

}  // namespace
