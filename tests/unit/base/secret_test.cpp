/*
 * Checks that base::without_secret replaces a secret with three asterisks wherever it occurs in a
 * text.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

namespace {

// Each match is masked separately, so two adjacent ones give six asterisks. An empty secret
// matches nothing, and bytes past ASCII must be equal.
TEST(Secret, EveryOccurrenceInAnyLetterCaseIsMasked) {
  struct Case {
    const char* name;
    const char* text;
    const char* secret;
    const char* expected;
  } cases[] = {
      {"absent", "access denied", "pencil", "access denied"},
      {"twice, folded", "you sent 'PENCIL' and pencil", "Pencil", "you sent '***' and ***"},
      {"adjacent", "pencilpencil!", "pencil", "******!"},
      {"the whole text", "pencil", "pencil", "***"},
      {"an empty secret changes nothing", "pencil", "", "pencil"},
      {"only ASCII letters fold", "P\xC3\x84SS", "p\xC3\xA4ss", "P\xC3\x84SS"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::without_secret(c.text, c.secret), c.expected) << c.name;
}

}  // namespace
