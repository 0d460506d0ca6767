#include "lib/util/encoding/quote.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "lib/util/encoding/utf8.hpp"

namespace qf::util::encoding {
namespace {

TEST(Quote, EscapesWhatCouldEndOrForgeALine) {
  struct Case {
    std::string in, quoted, escaped;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")", "plain text"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")", R"(say "hi" \o/)"},
      {"a\nb\r\tc", R"("a\nb\r\tc")", R"(a\nb\r\tc)"},
      {std::string("\0\x1b[2J\x7f", 6), R"("\x00\x1b[2J\x7f")", R"(\x00\x1b[2J\x7f)"},
      {"Jos\xc3\xa9 \xe2\x82\xac", "\"Jos\xc3\xa9 \xe2\x82\xac\"", "Jos\xc3\xa9 \xe2\x82\xac"},
      // A lone byte, a surrogate's bytes, an overlong form.
      {"\xff\xed\xb0\x80\xc0\xaf", R"("\xff\xed\xb0\x80\xc0\xaf")", R"(\xff\xed\xb0\x80\xc0\xaf)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(Quote(c.in), c.quoted);
    // These inputs are short enough for the default limit, so cutting must change nothing.
    EXPECT_EQ(QuoteCut(c.in), c.quoted);
    EXPECT_EQ(EscapeCut(c.in), c.escaped);
  }
}

// Whatever the bytes, the cut forms hold no control byte and are UTF-8.
TEST(Quote, CutFormsAreAlwaysOneCleanLine) {
  std::string every;
  // The counter is an int because an unsigned char would never reach 256. In this rising order no
  // lead byte is followed by a continuation byte, so no byte from 0x80 up is part of a valid
  // sequence.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  for (const std::size_t max : {std::size_t{0}, std::size_t{7}, std::size_t{200}, kLogCut}) {
    for (const std::string& out : {QuoteCut(every, max), EscapeCut(every, max)}) {
      SCOPED_TRACE(out);
      EXPECT_TRUE(validUTF8(out));
      // Plain char may be signed; without the cast a byte from 0x80 up would be negative and pass
      // for a control character.
      for (const char c : out) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    }
  }
}

TEST(Quote, CutKeepsTheHeadWholeAndGivesTheLength) {
  struct Case {
    std::string in;
    // Counts bytes of the input, not of the output: "a\n\n" with 2 keeps the letter and one
    // newline, though the newline is written as two characters. The three-byte euro sign after
    // "ab" needs a limit of 5; with 3 or 4 the cut moves back to 2.
    std::size_t max;
    std::string quoted, escaped;
  };
  const std::string euro = "\xe2\x82\xac";
  const Case cases[] = {
      {std::string(300, 'x'), 256, "\"" + std::string(256, 'x') + "\"... (300 bytes)",
       std::string(256, 'x') + "... (300 bytes)"},
      {std::string(256, 'x'), 256, "\"" + std::string(256, 'x') + "\"", std::string(256, 'x')},
      // A sequence that would be split stays out whole.
      {"ab" + euro, 3, R"("ab"... (5 bytes))", "ab... (5 bytes)"},
      {"ab" + euro, 4, R"("ab"... (5 bytes))", "ab... (5 bytes)"},
      {"ab" + euro + "c", 5, "\"ab" + euro + "\"... (6 bytes)", "ab" + euro + "... (6 bytes)"},
      // Bytes that are no sequence are cut where they stand.
      {"a\xff\xfe", 2, R"("a\xff"... (3 bytes))", R"(a\xff... (3 bytes))"},
      {"a\n\n", 2, R"("a\n"... (3 bytes))", R"(a\n... (3 bytes))"},
      {"abc", 0, R"(""... (3 bytes))", "... (3 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuoteCut(c.in, c.max), c.quoted);
    EXPECT_EQ(EscapeCut(c.in, c.max), c.escaped);
  }
}

// Error texts read on in lower case after a colon, whatever the system
// capitalises.
TEST(Quote, SystemReasonsReadOnInLowerCase) {
  EXPECT_EQ(SystemReason(ENOENT), "no such file or directory");
  EXPECT_EQ(SystemReason(EACCES), "permission denied");
}

}  // namespace
}  // namespace qf::util::encoding
