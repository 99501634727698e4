/*
 * Covers notification delivery, bad socket names, the reload message, the watchdog interval and
 * the listen-descriptor checks. All of them read their variables from EnvOf's fixed maps rather
 * than the real environment. ManagerSocket binds a datagram socket at a filesystem path or an
 * abstract name, and reads back what Notify sent so each message can be compared byte for byte.
 */
#include "service/systemd/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "service/systemd/listen.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service::systemd {
namespace {

Getenv EnvOf(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the returned Getenv owns its copy.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A datagram socket the test binds, standing for the service manager's.
class ManagerSocket {
 public:
  // `name`: a path, or "@..." for the abstract namespace.
  explicit ManagerSocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    // For an abstract name the length is exactly the name's bytes, with '@' replaced by the
    // leading NUL, matching how Notify addresses it.
    if (name[0] == '@') addr.sun_path[0] = '\0';
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  ~ManagerSocket() { close(fd_); }
  bool bound() const { return bound_; }

  // The next datagram, or "(none)" when nothing came within a generous bound.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    // "(none)" and "(error)" equal no message sent here, so a lost datagram fails the comparison
    // with a readable value.
    if (poll(&p, 1, 10000) != 1) return "(none)";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, DeliversEachMessageToAPathOrAnAbstractSocket) {
  test::TempDir dir;
  // The pid keeps concurrent runs from binding the same abstract name; the path variant lives in
  // the temporary directory.
  const std::string abstract = "@tamrix-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {(dir.path() / "notify").string(), abstract}) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.bound());
    const Getenv env = EnvOf({{"NOTIFY_SOCKET", name}});
    for (const std::string& message :
         {std::string("READY=1\nSTATUS=serving 2 bundles"),
          ReloadingMessage(std::chrono::steady_clock::time_point(std::chrono::seconds(12))),
          std::string("STOPPING=1")}) {
      // Notify's Error converts to false on success.
      EXPECT_FALSE(Notify(message, env));
      EXPECT_EQ(manager.Next(), message);
    }
  }
}

TEST(Notify, SendsNothingWithoutASocketAndNamesABadOne) {
  // An empty environment sends nothing and is not an error.
  EXPECT_FALSE(Notify("READY=1", EnvOf({})));
  test::TempDir dir;
  struct Case {
    std::string socket;
    std::string message_has;
  } cases[] = {
      {"relative/path", "neither a path nor an abstract name"},
      {(dir.path() / "nobody-listens").string(), "no such file or directory"},
      {"/" + std::string(200, 'x'), "too long"},
  };
  for (const Case& c : cases) {
    const Error e = Notify("READY=1", EnvOf({{"NOTIFY_SOCKET", c.socket}}));
    ASSERT_TRUE(e) << c.socket;
    EXPECT_NE(e.message().find(c.message_has), std::string::npos) << e.message();
  }
}

TEST(Notify, ReloadingCarriesTheMonotonicTimeInMicroseconds) {
  // 1.5 s is 1,500,000 µs.
  EXPECT_EQ(
      ReloadingMessage(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1500))),
      "RELOADING=1\nMONOTONIC_USEC=1500000");
}

TEST(Notify, WatchdogTicksAtHalfThePeriodForThisProcessOnly) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"WATCHDOG_USEC", "30000000"}}, std::chrono::milliseconds(15000)},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "42"}}, std::chrono::milliseconds(15000)},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "43"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "0"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "soon"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "1"}}, std::chrono::milliseconds(1)},
  };
  // Every call passes pid 42, so a WATCHDOG_PID of 43 belongs to another process. "1" µs halves to
  // 0 ms and is raised to the 1 ms floor.
  for (const Case& c : cases) EXPECT_EQ(WatchdogInterval(EnvOf(c.env), 42), c.want);
}

TEST(ListenFds, TakesOnlySocketsPassedToThisProcess) {
  struct Case {
    std::map<std::string, std::string> env;
    bool error;
  } cases[] = {
      {{}, false},
      {{{"LISTEN_FDS", "1"}}, false},                        // no pid: not ours
      {{{"LISTEN_FDS", "1"}, {"LISTEN_PID", "43"}}, false},  // another process's
      {{{"LISTEN_FDS", "0"}, {"LISTEN_PID", "42"}}, false},
      {{{"LISTEN_FDS", "two"}, {"LISTEN_PID", "42"}}, true},
      {{{"LISTEN_FDS", "-1"}, {"LISTEN_PID", "42"}}, true},
  };
  for (const Case& c : cases) {
    Result<std::vector<int>> fds = ListenFds(EnvOf(c.env), 42);
    // Each succeeding case passes no descriptor: a variable is missing, another pid is named, or
    // the count is zero. So no fcntl runs on the test process's own descriptors, and the lists
    // stay empty.
    EXPECT_EQ(!fds, c.error);
    if (fds) {
      EXPECT_TRUE(fds->empty());
    }
  }
}

}  // namespace
}  // namespace tamrix::service::systemd
