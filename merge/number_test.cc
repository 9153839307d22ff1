/*
 * Holds the whole-text reader and the piecewise scanner to one table of inputs and expected
 * results. The scanner gets every row cut into pieces of each size from one byte to more than the
 * whole text. Table rows are read from position 0, so a separate test covers a later start and the
 * AtEnd flag.
 */
#include "number.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Case {
  // A view carries its own length, so a row can contain a zero byte, which must stop the number as
  // other non-digits do.
  std::string_view Text;
  NumberStatus Status;
  // Compared only for Read; the zeros in other rows are not checked.
  std::int32_t Value;
  std::size_t End;  // where reading stopped, for Read and Overflow
};

// Read at position 0, the way "%d" reads, with 32-bit overflow reported.
const Case kCases[] = {
    {"0001,12:00:00", NumberStatus::Read, 1, 4},
    {"120", NumberStatus::Read, 120, 3},
    {" 12,", NumberStatus::Read, 12, 3},
    {"\t\v\f\r 7x", NumberStatus::Read, 7, 6},
    {"-3,", NumberStatus::Read, -3, 2},
    {"+5,", NumberStatus::Read, 5, 2},
    {"  -0042,", NumberStatus::Read, -42, 7},
    {"000000000000000000000000000005", NumberStatus::Read, 5, 30},
    {"2147483647,", NumberStatus::Read, 2147483647, 10},
    {"-2147483648,", NumberStatus::Read, -2147483647 - 1, 11},
    {"2147483648,", NumberStatus::Overflow, 0, 10},
    {"-2147483649", NumberStatus::Overflow, 0, 11},
    {"99999999999999999999999,", NumberStatus::Overflow, 0, 23},
    {"x12", NumberStatus::Missing, 0, 0},
    {"- 3", NumberStatus::Missing, 0, 0},
    {"+-3", NumberStatus::Missing, 0, 0},
    {"-", NumberStatus::Missing, 0, 0},
    {"   \n", NumberStatus::Missing, 0, 0},
    {"", NumberStatus::Missing, 0, 0},
    {std::string_view("\0"
                      "12",
                      3),
     NumberStatus::Missing, 0, 0},
    {std::string_view("1\0"
                      "2",
                      3),
     NumberStatus::Read, 1, 1},
};

TEST(ReadNumber, ReadsLikePercentD) {
  for (const Case& c : kCases) {
    NumberRead got = readNumber(c.Text, 0);
    EXPECT_EQ(got.Status, c.Status) << '"' << c.Text << '"';
    if (c.Status == NumberStatus::Read) {
      EXPECT_EQ(got.Value, c.Value) << c.Text;
    }
    if (c.Status != NumberStatus::Missing) {
      EXPECT_EQ(got.End, c.End) << c.Text;
    }
  }
}

TEST(ReadNumber, StartsAtTheGivenPositionAndStopsAtTheTextsEnd) {
  NumberRead got = readNumber("ZZZZ,T0012", 6);
  EXPECT_EQ(got.Status, NumberStatus::Read);
  EXPECT_EQ(got.Value, 12);
  // End counts from the start of the text, not from the given position: 10 here, not 4.
  EXPECT_EQ(got.End, 10u);
  EXPECT_TRUE(got.AtEnd);
  EXPECT_FALSE(readNumber("ZZZZ,T0012,", 6).AtEnd);
  // Starting exactly at the text's end is allowed and finds no digit.
  EXPECT_EQ(readNumber("ZZZZ,T", 6).Status, NumberStatus::Missing);
}

// The piecewise reader must agree with the whole-text one however the text is cut.
TEST(NumberScanner, AgreesWithReadNumberWhenFedInPieces) {
  for (const Case& c : kCases) {
    // The extra size gives the empty text one round too, where finish() alone must leave Missing.
    for (std::size_t piece = 1; piece <= c.Text.size() + 1; ++piece) {
      NumberScanner scanner;
      for (std::size_t at = 0; at < c.Text.size() && !scanner.done(); at += piece) {
        std::string_view part = c.Text.substr(at, piece);
        // A number ending on a cut shows only at the next piece: "0001,12:00:00" in fours consumes
        // "0001" whole, then nothing of ",12:".
        if (scanner.feed(part) < part.size()) break;
      }
      scanner.finish();
      EXPECT_EQ(scanner.status(), c.Status) << '"' << c.Text << "\" in pieces of " << piece;
      if (c.Status == NumberStatus::Read) {
        EXPECT_EQ(scanner.value(), c.Value) << c.Text;
      }
      if (c.Status != NumberStatus::Missing) {
        // Comparable with End because the scanner started at position 0.
        EXPECT_EQ(scanner.consumed(), c.End) << c.Text << " in pieces of " << piece;
      }
    }
  }
}

}  // namespace
