// One real tamrix-service on a data directory, stopped with SIGTERM and started again while
// real tamrix get terminals wait: the socket is the test's, passed to each process as a service
// manager passes it, so calls made during the restart wait in its queue; every terminal is
// answered by the new process and gets its own variable once approved through its page.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/instances.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Restart, TerminalsWaitingAcrossASigtermAreDeliveredByTheNextProcess) {
  constexpr int kTerminals = 50;
  test::TempDir dir;
  const fs::path bundle = test::WriteNumberedBundle(dir.path(), kTerminals);
  const fs::path data = dir.path() / "data";
  int port = 0;
  const int socket = test::ListenOnLoopback(&port);
  const std::string room = std::to_string(4 * kTerminals);
  const std::vector<std::string> argv{test::ServiceBinary().string(),
                                      "--data",
                                      data.string(),
                                      "--interval",
                                      "2",
                                      "--max-open-per-client",
                                      room,
                                      "--max-open-per-network",
                                      room,
                                      "--max-connections-per-address",
                                      room,
                                      "--max-connections-per-network",
                                      room,
                                      bundle.string()};
  auto start = [&](const std::string& name) {
    auto s =
        std::make_unique<test::Process>(test::WithPassedSocket(socket, argv), dir.path() / name);
    EXPECT_TRUE(s->WaitFor("listening on 1 socket", 60s)) << s->Log();
    return s;
  };
  auto first = start("first");

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<test::Process>> terminals;
  std::vector<std::string> links;
  for (int i = 0; i < kTerminals; ++i) {
    terminals.push_back(std::make_unique<test::Process>(
        std::vector<std::string>{test::TamrixBinary().string(), "get", "--api-base", base, "--keys",
                                 test::NumberedName(i)},
        dir.path() / ("get" + std::to_string(i))));
  }
  for (auto& t : terminals) {
    links.push_back(t->WaitFor(test::kLinkPattern, 60s).value_or(""));
    ASSERT_FALSE(links.back().empty()) << t->Log();
  }

  // Before: the requests lived in the process, and every terminal failed at its next call.
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(60s), 0) << first->Log();
  auto second = start("second");

  for (const std::string& link : links)
    EXPECT_EQ(test::ApproveThroughPage(port, link), 200) << link;
  // One deadline for all of them, not one each.
  const auto end = std::chrono::steady_clock::now() + 150s;
  for (int i = 0; i < kTerminals; ++i) {
    std::optional<int> status = terminals[i]->Wait(std::max<std::chrono::milliseconds>(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                 end - std::chrono::steady_clock::now())));
    ASSERT_TRUE(status) << "tamrix get " << i << " still waits";
    EXPECT_EQ(*status, 0) << terminals[i]->Log();
    EXPECT_NE(terminals[i]->Out().find(test::NumberedExport(i)), std::string::npos)
        << terminals[i]->Out();
  }
  ::close(socket);
}

}  // namespace
}  // namespace tamrix
