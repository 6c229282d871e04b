/*
 * Checks how filter specs are read, refused, matched against frames and shared between threads. A
 * spec travels from text through fromSpec, or through parse for comma-separated lists, into a
 * CANFilter value whose fields are compared, or into an exception whose error is compared word for
 * word. Matching is then tested on filters built directly, so a parser fault can't hide a matching
 * fault. The last two tests put filters into a CANFilterBox, first from one thread and then with
 * readers running while the filters are replaced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CANCore/CANFilter.h"

using namespace CANCore;

namespace {

// Turns the exception into a value, so a table row can compare the error's parts. An empty result
// means the spec was accepted. Exceptions of other types are not caught here and fail the running
// test.
std::optional<CANFilterParseError> parseError(std::string_view spec) {
  try {
    CANFilter::fromSpec(spec);
  } catch (const CANFilterParseException& e) {
    return e.error();
  }
  return std::nullopt;
}

CANFrame frame(std::uint32_t id, bool extended) { return CANFrame(id, extended); }

}  // namespace

TEST(CANFilter, ReadsSpecs) {
  struct Case {
    std::string spec;
    CANFilter filter;
  };
  // The four values are id, mask, extended and inverted. With no mask in the spec it is full:
  // 0x7FF for 11-bit ids, 0x1FFFFFFF after an x. In "X1F~FF" the X selects extended and the ~ both
  // introduces the mask and inverts, giving 0x1F, 0xFF, true, true. A written mask of 0 is kept as
  // 0 and not replaced by the default.
  const Case cases[] = {
      {"123", {0x123, 0x7FF, false, false}},
      {"x123", {0x123, 0x1FFFFFFF, true, false}},
      {"X123", {0x123, 0x1FFFFFFF, true, false}},
      {"0x100:0x700", {0x100, 0x700, false, false}},
      {"X1F~FF", {0x1F, 0xFF, true, true}},
      {" \t7ff \t", {0x7FF, 0x7FF, false, false}},
      {"\xC2\xA0" "12\xE3\x80\x80", {0x12, 0x7FF, false, false}},  // no-break and ideographic spaces
      {"x0X1fffffff", {0x1FFFFFFF, 0x1FFFFFFF, true, false}},
      {"+12", {0x12, 0x7FF, false, false}},
      {"-0", {0, 0x7FF, false, false}},
      {"0", {0, 0x7FF, false, false}},
      {"0x0:0", {0, 0, false, false}},
      {"100:+0", {0x100, 0, false, false}},
      {"00000000000000123", {0x123, 0x7FF, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CANFilter::fromSpec(c.spec), c.filter) << c.spec;
  }
}

TEST(CANFilter, RefusesBadSpecsWithExactTexts) {
  struct Case {
    std::string spec;
    std::string text;
  };
  // Two stages can refuse a number. "FFFFFFFF" fits 32 bits, so it is read and then fails the
  // 11-bit range check, while "100000000" needs 33 bits and is reported as not being a hexadecimal
  // id at all. The range follows the prefix: 800 is too large without an x, and 20000000 is too
  // large with one.
  const Case cases[] = {
      {"800", "invalid filter '800': id 0x800 exceeds 11-bit range"},
      {"123:FFF", "invalid filter '123:FFF': mask 0xFFF exceeds 11-bit range"},
      {"x20000000", "invalid filter 'x20000000': id 0x20000000 exceeds 29-bit range"},
      {"x1:3FFFFFFF", "invalid filter 'x1:3FFFFFFF': mask 0x3FFFFFFF exceeds 29-bit range"},
      {"123:", "invalid filter '123:': expected hexadecimal mask"},
      {"123~", "invalid filter '123~': expected hexadecimal mask"},
      {":7FF", "invalid filter ':7FF': expected hexadecimal id"},
      {"x", "invalid filter 'x': expected hexadecimal id"},
      {"0x", "invalid filter '0x': expected hexadecimal id"},
      {"12 3", "invalid filter '12 3': expected hexadecimal id"},
      {"123:7FF:1", "invalid filter '123:7FF:1': expected hexadecimal mask"},
      {" \t", "invalid filter ' \t': empty filter"},
      {"", "invalid filter '': empty filter"},
      {"-1", "invalid filter '-1': expected hexadecimal id"},
      {"+", "invalid filter '+': expected hexadecimal id"},
      {"+-1", "invalid filter '+-1': expected hexadecimal id"},
      {"100000000", "invalid filter '100000000': expected hexadecimal id"},
      {"FFFFFFFF", "invalid filter 'FFFFFFFF': id 0xFFFFFFFF exceeds 11-bit range"},
      {"1g", "invalid filter '1g': expected hexadecimal id"},
      {"12\n", "invalid filter '12\n': expected hexadecimal id"},  // line breaks are not trimmed
      {"800:FFF", "invalid filter '800:FFF': id 0x800 exceeds 11-bit range"},  // the id is checked first
      {"zz:FFF", "invalid filter 'zz:FFF': expected hexadecimal id"},
      {"100:+0x0", "invalid filter '100:+0x0': expected hexadecimal mask"},  // the sign comes after the prefix
      {"\xEF\xBC\x91", "invalid filter '\xEF\xBC\x91': expected hexadecimal id"},  // full-width digit
  };
  for (const Case& c : cases) {
    const auto error = parseError(c.spec);
    // Has to stop the test, because the next lines dereference the optional.
    ASSERT_TRUE(error) << c.spec;
    // The error keeps the spec untouched, including blanks that were skipped while reading, as the
    // " \t" row shows.
    EXPECT_EQ(error->spec, c.spec);
    EXPECT_EQ(error->description(), c.text);
    EXPECT_EQ(CANFilterParseException(*error).what(), c.text);
  }
}

TEST(CANFilter, ParsesLists) {
  // Empty pieces between commas and after the last one are skipped and don't count as errors, so
  // four pieces give two filters.
  EXPECT_EQ(CANFilter::parse("123,,x456:1FFFFFFF,"),
            (std::vector<CANFilter>{{0x123, 0x7FF, false, false}, {0x456, 0x1FFFFFFF, true, false}}));
  EXPECT_TRUE(CANFilter::parse("").empty());
  EXPECT_TRUE(CANFilter::parse(" , \t ,").empty());
  EXPECT_EQ(CANFilter::parse(" 1 , 2 "), (std::vector<CANFilter>{CANFilter::exact(1), CANFilter::exact(2)}));
  try {
    // One bad piece makes the whole list fail, even though the first piece, 1, is valid.
    CANFilter::parse("1, 800 ,2");
    FAIL() << "no error";
  } catch (const CANFilterParseException& e) {
    // The piece as it was given to the single-filter reader: trimmed.
    EXPECT_EQ(e.error(), (CANFilterParseError{"800", "id 0x800 exceeds 11-bit range"}));
  }
}

TEST(CANFilter, Matching) {
  struct Case {
    CANFilter filter;
    CANFrame frame;
    bool passes;
  };
  // A plain filter passes a frame when both have the same id format and agree in the bits set in
  // the mask: 0x1FF & 0x700 is 0x100 and passes, 0x200 & 0x700 is 0x200 and doesn't. Inversion
  // flips the final result, format comparison included. A zero mask leaves the format as the one
  // condition.
  const Case cases[] = {
      {CANFilter::exact(0x123), frame(0x123, false), true},
      {CANFilter::exact(0x123), frame(0x124, false), false},
      {CANFilter::exact(0x123), frame(0x123, true), false},
      {{0x123, 0x7FF, false, true}, frame(0x123, true), true},   // inverted standard passes extended
      {{0x123, 0x7FF, false, true}, frame(0x123, false), false},
      {{0x123, 0x7FF, false, true}, frame(0x124, false), true},
      {{0x100, 0x700, false, false}, frame(0x1FF, false), true},
      {{0x100, 0x700, false, false}, frame(0x200, false), false},
      {CANFilter::exact(0x1ABCDEF, true), frame(0x1ABCDEF, true), true},
      {CANFilter::exact(0x1ABCDEF, true), frame(0x1ABCDEF, false), false},
      {{0x0, 0x0, true, false}, frame(0x1FFFFFFF, true), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.filter.matches(c.frame), c.passes) << c.frame.description();

  // The remote, FD and transmit marks play no part in matching; the id and its format decide.
  CANFrame remoteFD(0x123, false, true, true);
  remoteFD.isTransmit = true;
  EXPECT_TRUE(CANFilter::exact(0x123).matches(remoteFD));
}

TEST(CANFilterBox, PassesWhenEmptyOrAnyFilterMatches) {
  CANFilterBox box;
  EXPECT_TRUE(box.passes(frame(0x7FF, false)));
  EXPECT_TRUE(box.passes(frame(0x1, true)));
  // Filters are joined by "or": id 2 fails the first filter and passes through the second. Setting
  // an empty list later opens the box again instead of blocking everything.
  box.set({CANFilter::exact(0x1), CANFilter::exact(0x2)});
  EXPECT_TRUE(box.passes(frame(0x2, false)));
  EXPECT_FALSE(box.passes(frame(0x3, false)));
  EXPECT_EQ(box.current().size(), 2u);
  box.set({});
  EXPECT_TRUE(box.passes(frame(0x3, false)));
}

TEST(CANFilterBox, ReplacedWhileReadFromOtherThreads) {
  // The box and the flags are declared before the threads because locals are destroyed in reverse
  // order, so the threads are joined while what they capture by reference still exists.
  CANFilterBox box;
  std::atomic<bool> stop{false};
  std::atomic<int> passed{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (box.passes(frame(0x5, false))) passed.fetch_add(1);
        (void)box.current();
      }
    });
  }
  // Runs through ids 0 to 7, so the filter in force matches the readers' id 5 in one of eight
  // rounds and the answer keeps changing while they ask.
  for (int i = 0; i < 2000; ++i) box.set({CANFilter::exact(static_cast<std::uint32_t>(i % 8))});
  stop = true;
  // Destroying a jthread joins it. The flag must be set first, because the loops look at nothing
  // else and the join would otherwise wait forever.
  readers.clear();
  // 1999 % 8 is 7, so the last list set is the one that remains.
  EXPECT_EQ(box.current(), std::vector<CANFilter>{CANFilter::exact(1999 % 8)});
}
