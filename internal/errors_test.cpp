/*
 * Checks the error types: wrapping builds a prefixed message and keeps each cause, errnoReason
 * gives the same lower-case text in several locales, and taking the value of a failed Result
 * aborts with the error's message.
 */
#include "internal/errors.hpp"

#include <cerrno>
#include <clocale>
#include <string>

#include "gtest/gtest.h"

namespace tamrix {
namespace {

TEST(Errors, WrappingPrefixesTheMessageAndKeepsTheCause) {
  Error e = Error::Wrap("outer", Error::Wrap("inner", Error("root")));
  EXPECT_EQ(e.message(), "outer: inner: root");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "inner: root");
  EXPECT_FALSE(Error());
}

TEST(Errors, ErrnoReasonsAreLowerCaseInEveryLocale) {
  const struct {
    int err;
    const char* reason;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOSPC, "no space left on device"},
      {ENOSYS, "function not implemented"},
      {-1, "unknown error -1"},
  };
  // The current locale is saved and set back at the end, so later tests in the process keep the
  // locale they started with; locales that are not installed are skipped.
  const char* before = std::setlocale(LC_ALL, nullptr);
  const std::string saved = before ? before : "C";
  for (const char* locale : {"C", "C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;  // not installed here
    for (const auto& c : cases) EXPECT_EQ(errnoReason(c.err), c.reason) << locale;
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(ResultDeathTest, TheValueOfAnErrorStopsTheProgramWithItsMessage) {
  Result<std::string> failed = Error("no such request");
  ASSERT_FALSE(failed.ok());
  // Each accessor reaches the same check, which writes to stderr and aborts; the pattern escapes
  // the message's parentheses.
  EXPECT_DEATH((void)failed.value(), "value of a failed result taken \\(error: no such request\\)");
  EXPECT_DEATH((void)failed->size(), "no such request");
  EXPECT_DEATH((void)*std::move(failed), "no such request");
  Result<std::string> fine = std::string("x");
  EXPECT_EQ(*fine, "x");
}

}  // namespace
}  // namespace tamrix
