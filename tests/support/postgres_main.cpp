// tamrix-test-postgres: the tests' PostgreSQL server for test programs that are not C++ (the
// browser tests): makes the cluster, prints one line
//
//   uri postgresql://ROLE@127.0.0.1:PORT/DATABASE?sslmode=disable passfile PATH
//
// and keeps the server until its standard input ends or it gets SIGTERM or SIGINT (an hour at
// most), then stops it and removes the cluster. Exits 77 with the reason when no server can run
// here.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <iostream>

#include "tests/support/postgres.hpp"

int main() {
  if (const std::string why = tamrix::test::PostgresServer::Unavailable(); !why.empty()) {
    std::cout << "unavailable " << why << std::endl;
    return 77;
  }
  // The signals that end it are read as events, so the server is always stopped.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  try {
    tamrix::test::PostgresServer server;
    std::cout << "uri " << server.Uri() << " passfile " << server.passfile().string() << std::endl;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    // A test that forgot it leaves no server behind for longer than an hour.
    const auto until = std::chrono::steady_clock::now() + std::chrono::hours(1);
    while (std::chrono::steady_clock::now() < until) {
      if (poll(fds, 2, 60 * 1000) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "tamrix-test-postgres: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
