#include "input_view.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

std::string pattern(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) text += std::to_string(i) + (i % 13 ? "," : "\n");
  text.resize(n);
  return text;
}

// Every kind of view hands out the input's bytes, wherever the ranges fall and whichever way
// the reader moves; bytes handed out stay valid while later ranges are held.
TEST(InputView, HandsOutTheInputsBytesInEveryWindow) {
  const std::string content = pattern(300000);
  Result<InputFile> in = memoryInput(content);
  ASSERT_TRUE(in);
  struct Case {
    InputView::Order Order;
    InputView::Access Access;
    std::size_t WindowBytes;
    bool Lent = false;  // read into a WindowBuffer of WindowBytes
  };
  const Case cases[] = {
      {InputView::Order::Forward, InputView::Access::Map, 0},
      {InputView::Order::Forward, InputView::Access::Map, 8192},
      {InputView::Order::Backward, InputView::Access::Map, 8192},
      {InputView::Order::Forward, InputView::Access::Read, 1000},
      {InputView::Order::Backward, InputView::Access::Read, 7},
      {InputView::Order::Backward, InputView::Access::Read, 5000},
      {InputView::Order::Forward, InputView::Access::Read, 2, true},
      {InputView::Order::Forward, InputView::Access::Read, 4096, true},
      {InputView::Order::Backward, InputView::Access::Read, 2, true},
      {InputView::Order::Backward, InputView::Access::Read, 4096, true},
  };
  std::uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>(state >> 33);
  };
  for (const Case& c : cases) {
    WindowBuffer buffer(c.WindowBytes);
    std::optional<InputView> chosen;
    if (c.Lent) {
      chosen.emplace(*in, buffer, c.Order);
    } else {
      chosen.emplace(*in, c.Order, c.Access, c.WindowBytes);
    }
    InputView& view = *chosen;
    for (int i = 0; i < 2000; ++i) {
      auto pos = static_cast<off_t>(next() % (content.size() + 10));
      std::size_t len = next() % (view.capacity() + 10);
      Result<std::string_view> bytes = view.at(pos, len);
      ASSERT_TRUE(bytes);
      std::size_t expected =
          pos >= static_cast<off_t>(content.size())
              ? 0
              : std::min({len, view.capacity(), content.size() - static_cast<std::size_t>(pos)});
      ASSERT_EQ(bytes->size(), expected) << pos << " " << len;
      if (expected == 0) continue;
      EXPECT_EQ(*bytes, std::string_view(content).substr(static_cast<std::size_t>(pos), expected));
      EXPECT_TRUE(view.holds(pos, expected));
      // A backward reader's window reaches past the range, so the head of the line ending
      // there is held, and it tells where it starts below the range's end.
      if (c.Order == InputView::Order::Backward &&
          pos + static_cast<off_t>(expected) < static_cast<off_t>(content.size())) {
        EXPECT_TRUE(view.holds(pos, expected + 1)) << pos << " " << len;
      }
      EXPECT_LE(view.heldBefore(pos + static_cast<off_t>(expected)), pos);
      // A range inside the one just handed out keeps it valid.
      Result<std::string_view> inside = view.at(pos + 1, expected - 1);
      ASSERT_TRUE(inside);
      EXPECT_EQ(bytes->substr(1), *inside);
    }
    EXPECT_TRUE(view.intact());
  }
}

// Views taking turns on one buffer each see their own input; a view made while the buffer is
// lent to another reads into memory of its own, and neither disturbs the other.
TEST(InputView, AWindowBufferIsLentToOneViewAtATime) {
  const std::string first = pattern(20000);
  const std::string second = "other input " + pattern(30000);
  Result<InputFile> a = memoryInput(first);
  Result<InputFile> b = memoryInput(second);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  WindowBuffer buffer(1000);
  for (int turn = 0; turn < 2; ++turn) {
    InputView one(*a, buffer);
    Result<std::string_view> bytes = one.at(500 + turn, 900);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string_view(first).substr(500 + turn, 900));
    {
      InputView other(*b, buffer, InputView::Order::Backward);
      Result<std::string_view> theirs = other.at(20000, 800);
      ASSERT_TRUE(theirs);
      EXPECT_EQ(*theirs, std::string_view(second).substr(20000, 800));
      // Still the first view's bytes, and still held where they were.
      EXPECT_EQ(*bytes, std::string_view(first).substr(500 + turn, 900));
      EXPECT_TRUE(one.holds(500 + turn, 900));
    }
  }
  InputView after(*b, buffer);
  Result<std::string_view> bytes = after.at(0, 1000);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string_view(second).substr(0, 1000));
}

// The guard slots are few; views beyond them read instead of mapping, and work all the same.
TEST(InputView, ManyViewsAtOnceAllWork) {
  const std::string content = pattern(100000);
  Result<InputFile> in = memoryInput(content);
  ASSERT_TRUE(in);
  std::vector<std::unique_ptr<InputView>> views;
  for (int i = 0; i < 40; ++i) {
    views.push_back(std::make_unique<InputView>(*in));
    Result<std::string_view> bytes = views.back()->at(1000 + i, 5000);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string_view(content).substr(1000 + static_cast<std::size_t>(i), 5000));
  }
}

// A mapped file that shrinks while it is read: the pages past its new end are lost. Reading
// them must not end the process; the view then reports the shrinking, whatever it handed out.
TEST(InputView, AFileThatShrinksUnderAMappingIsAFailureNotACrash) {
  const std::string content = pattern(1 << 20);
  Result<InputFile> in = memoryInput(content, "shrinking.ivlo");
  ASSERT_TRUE(in);
  InputView view(*in);
  Result<std::string_view> bytes = view.at(0, content.size());
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), content.size());
  ASSERT_TRUE(view.intact());
  ASSERT_EQ(::ftruncate(in->fd(), 4096), 0);
  // Touch every page: those past the new end are lost, and read as zeros.
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < bytes->size(); i += 4096) zeros += (*bytes)[i + 100] == '\0';
  EXPECT_GT(zeros, 0u);
  Result<> intact = view.intact();
  ASSERT_FALSE(intact);
  EXPECT_EQ(intact.failure().Status, kExitIo);
  EXPECT_EQ(intact.failure().Message,
            "ivlomerge: cannot read shrinking.ivlo: file shrank while being read\n");
}

// A SIGBUS that is not about a view's page is none of the handler's business: it still ends
// the process.
TEST(InputViewDeathTest, OtherBusErrorsStillEndTheProcess) {
  const std::string content = pattern(8192);
  Result<InputFile> in = memoryInput(content);
  ASSERT_TRUE(in);
  InputView view(*in);
  ASSERT_TRUE(view.at(0, 10));  // the handler is installed
  EXPECT_DEATH(
      {
        int fd = memoryFile(std::string(100, 'x'));
        auto* p = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
        // The file ends in the first page: the second has nothing behind it.
        std::printf("%d\n", p[4096]);
      },
      "");
  EXPECT_DEATH(::raise(SIGBUS), "");
}

}  // namespace
