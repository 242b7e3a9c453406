/*
 * Exercises OVString through gtest: building from characters with and without a count, buffer
 * sharing on copy and assignment, assignment edge cases, comparison and concatenation. Table tests
 * loop over rows under SCOPED_TRACE, so a failing row names its input. Sharing is observed through
 * shareCount, which is 0 for empty, rises with each copy and falls when a sharer dies. textOf
 * turns each value into comparable text.
 */
#include "setuplib/ov_string.h"

#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

// Callers may hold strings through the polymorphic type.
static_assert(std::is_polymorphic_v<OVString> && std::has_virtual_destructor_v<OVString>);

namespace {

// A null data() maps to "<null>", so an empty string never passes for an expected "". Exactly
// length() bytes are read.
std::string textOf(const OVString& s) {
  return s.data() == nullptr ? "<null>" : std::string(s.data(), s.length());
}

}  // namespace

TEST(OVString, BuildsFromCharactersAndCount) {
  struct Row {
    const char* chars;
    std::ptrdiff_t count;
    const char* expected;  // null for the empty string
  } rows[] = {
      {"abc", 10, "abc"}, {"abc", 3, "abc"}, {"abc", 2, "ab"},  {"abc", 0, nullptr},
      {"abc", -5, nullptr}, {nullptr, 4, nullptr}, {"", 4, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.chars ? row.chars : "<null>") + " count " +
                 std::to_string(row.count));
    OVString s(row.chars, row.count);
    if (row.expected == nullptr) {
      EXPECT_EQ(nullptr, s.data());
      EXPECT_EQ(0u, s.length());
      // A share count of 0 shows no buffer was allocated for the empty result.
      EXPECT_EQ(0, s.shareCount());
    } else {
      EXPECT_EQ(row.expected, textOf(s));
      EXPECT_EQ(std::string(row.expected).size(), s.length());
      // A different pointer shows the constructor copied into its own buffer rather than aliasing
      // the caller's text.
      EXPECT_NE(row.chars, s.data()) << "characters must be copied";
    }
  }
}

TEST(OVString, CountNeverReadsPastTheGivenLength) {
  // The array has no NUL, so any read of a fourth byte would fall outside it.
  const char unterminated[3] = {'x', 'y', 'z'};
  OVString s(unterminated, 3);
  EXPECT_EQ("xyz", textOf(s));
}

TEST(OVString, BuildsFromNulTerminatedText) {
  EXPECT_EQ(nullptr, OVString(static_cast<const char*>(nullptr)).data());
  EXPECT_EQ(nullptr, OVString("").data());
  OVString s("hello");
  EXPECT_EQ("hello", textOf(s));
  EXPECT_EQ(5u, s.length());
}

TEST(OVString, CopiesShareOneBufferThatOutlivesTheOriginal) {
  // Holding the original through unique_ptr lets the test destroy it mid-way. The count goes 2,
  // then 3, then back to 2, while both survivors keep the text.
  auto first = std::make_unique<OVString>("shared");
  OVString copy(*first);
  EXPECT_EQ(first->data(), copy.data());
  EXPECT_EQ(2, copy.shareCount());
  OVString third;
  third = copy;
  EXPECT_EQ(3, copy.shareCount());
  first.reset();
  EXPECT_EQ(2, copy.shareCount());
  EXPECT_EQ("shared", textOf(copy));
  EXPECT_EQ("shared", textOf(third));
}

TEST(OVString, CopyOfEmptyIsEmpty) {
  OVString empty;
  OVString copy(empty);
  EXPECT_EQ(nullptr, copy.data());
  EXPECT_EQ(0u, copy.length());
}

TEST(OVString, AssigningOwnDataChangesNothing) {
  OVString s("same");
  OVString other(s);
  const char* before = s.data();
  s = s.data();
  EXPECT_EQ(before, s.data());
  // A count still at 2 shows s stayed on the shared buffer instead of building a new one.
  EXPECT_EQ(2, s.shareCount());

  OVString empty;
  empty = static_cast<const char*>(nullptr);
  EXPECT_EQ(nullptr, empty.data());
}

TEST(OVString, SelfAssignmentChangesNothing) {
  OVString s("self");
  OVString& alias = s;
  s = alias;
  EXPECT_EQ("self", textOf(s));
  EXPECT_EQ(1, s.shareCount());
}

TEST(OVString, AssigningTextBuildsANewBufferAndReleasesTheOld) {
  OVString s("old");
  OVString keeper(s);
  s = "new text";
  EXPECT_EQ("new text", textOf(s));
  EXPECT_EQ(1, s.shareCount());
  // The keeper's count dropping to 1 shows that s released its reference to the old buffer.
  EXPECT_EQ(1, keeper.shareCount());
  EXPECT_EQ("old", textOf(keeper));

  s = static_cast<const char*>(nullptr);
  EXPECT_EQ(nullptr, s.data());
  EXPECT_EQ(0u, s.length());
}

TEST(OVString, AssigningATextInsideItsOwnCharactersCopiesItFirst) {
  OVString s("prefix-tail");
  // "prefix-" is 7 characters, so this points at "tail" inside the only buffer s holds. The text
  // must be copied before that buffer is released.
  s = s.data() + 7;  // the sole owner of the buffer lets go of it here
  EXPECT_EQ("tail", textOf(s));
}

TEST(OVString, ComparesExactly) {
  OVString empty;
  OVString ab("ab");
  struct Row {
    const OVString* s;
    const char* other;
    bool equal;
  } rows[] = {
      {&empty, nullptr, true}, {&empty, "", true},   {&empty, "a", false},
      {&ab, nullptr, false},   {&ab, "", false},     {&ab, "ab", true},
      {&ab, "AB", false},      {&ab, "abc", false},  {&ab, "a", false},
  };
  // Each row compares against the raw pointer and against an OVString built from it, where null
  // and "" both become the empty string.
  for (const Row& row : rows) {
    SCOPED_TRACE(textOf(*row.s) + " vs " + (row.other ? row.other : "<null>"));
    EXPECT_EQ(row.equal, *row.s == row.other);
    EXPECT_EQ(!row.equal, *row.s != row.other);
    EXPECT_EQ(row.equal, *row.s == OVString(row.other));
    EXPECT_EQ(!row.equal, *row.s != OVString(row.other));
  }
}

TEST(OVString, ConcatenationMakesANewBuffer) {
  OVString ab("ab");
  OVString empty;
  OVString joined = ab + empty;
  EXPECT_EQ("ab", textOf(joined));
  EXPECT_EQ(2u, joined.length());
  // Even with an empty right side the result gets its own buffer, and ab's count stays 1.
  EXPECT_NE(ab.data(), joined.data());
  EXPECT_EQ(1, ab.shareCount());

  EXPECT_EQ(nullptr, (empty + empty).data());
  EXPECT_EQ(nullptr, (empty + "").data());
  EXPECT_EQ(nullptr, (static_cast<const char*>(nullptr) + empty).data());

  EXPECT_EQ("abcd", textOf(ab + OVString("cd")));
  EXPECT_EQ("abcd", textOf(ab + "cd"));
  EXPECT_EQ("cdab", textOf("cd" + ab));
  EXPECT_EQ("ab", textOf(ab + static_cast<const char*>(nullptr)));
  EXPECT_EQ("ab", textOf(static_cast<const char*>(nullptr) + ab));
}
