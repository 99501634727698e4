// The tamrix binary under valgrind's memcheck, end to end: no memory errors and no definite
// leaks, on a delivery, a --write and a failure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scripted_service.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

using test::ScriptedService;

// Valgrind exits with this status when it finds an error or a definite leak, so that it cannot be
// taken for tamrix's own statuses of 0 or 1.
constexpr int kValgrindError = 99;

TEST(Memcheck, EndToEndRunsHaveNoMemoryErrorsAndNoDefiniteLeaks) {
#if TAMRIX_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#endif
  if (!test::HaveProgram("valgrind")) GTEST_SKIP() << "no valgrind";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string plaintext;
    int status;
  };
  test::TempDir dir;
  const std::string file = (dir.path() / "out.env").string();
  const std::vector<Case> cases = {
      {"sh, with keys and a bundle",
       {"--keys", "A,B", "--bundle", "b"},
       R"({"A":"1","B":"it's","C":"x y"})",
       0},
      {"--write", {"--write", file}, R"({"A":"1","B":"two\nlines"})", 0},
      {"bad JSON in the box", {}, "{\"A\":", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh service that answers one wait with pending and then gives the case's
    // plaintext as ready. Bad JSON there should make tamrix exit with 1.
    ScriptedService s;
    s.QueueWait({200, R"({"status":"pending"})"});
    s.QueueReady(c.plaintext);
    std::vector<std::string> argv = {"valgrind",
                                     "--quiet",
                                     "--error-exitcode=" + std::to_string(kValgrindError),
                                     "--leak-check=full",
                                     "--show-leak-kinds=definite",
                                     "--errors-for-leak-kinds=definite",
                                     test::TamrixBinary().string(),
                                     "get",
                                     "--api-base",
                                     s.baseURL()};
    // The case's flags are added after "get --api-base URL", so they reach tamrix and not
    // valgrind.
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    test::RunOptions o;
    // The timeout is long because the binary runs much slower under memcheck than it does on its
    // own.
    o.timeout = std::chrono::seconds(120);
    test::RunResult r = test::Run(argv, o);
    // A memory error gives a status of 99, so it fails this check even in the failing case.
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;  // valgrind's own report lines
  }
}

}  // namespace
}  // namespace tamrix
