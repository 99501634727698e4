/*
 * Helpers for the tests that run several service instances. They build the shell wrapper that
 * hands a listening socket to a program as descriptor 3. They make numbered variable names, export
 * lines and bundle files that match each other. They approve a request by fetching its page with
 * cpp-httplib and posting the form back with the page's csrf value and cookie. Balancer writes an
 * nginx config, checks it, runs nginx in the foreground and polls until it answers; on each
 * failure it leaves the reason in why_.
 */
#include "tests/support/instances.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/support.hpp"

namespace tamrix::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> WithPassedSocket(int fd, std::vector<std::string> argv) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  const std::string n = std::to_string(fd);
  // For fd 5 the shell runs "exec 3<&5 5<&-; ", which copies the socket onto 3 and closes 5; for
  // fd 3 nothing moves. The final exec keeps the shell's pid, so $$ is the program's pid, and
  // argv's own words become $0 and $@.
  const std::string move = fd == 3 ? "" : "exec 3<&" + n + " " + n + "<&-; ";
  argv.insert(argv.begin(),
              {"/bin/sh", "-c", move + "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\""});
  return argv;
}

std::string NumberedName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "V%04d", i);
  return name;
}

std::string NumberedExport(int i) {
  char line[48];
  std::snprintf(line, sizeof line, "export V%04d=value-%04d\n", i, i);
  return line;
}

fs::path WriteNumberedBundle(const fs::path& dir, int count) {
  const fs::path path = dir / "numbered.env";
  std::ofstream out(path);
  for (int i = 0; i < count; ++i) {
    char line[48];
    // The bundle holds bare NAME=value lines such as V0007=value-0007; NumberedExport adds the
    // export prefix to the same text.
    std::snprintf(line, sizeof line, "V%04d=value-%04d\n", i, i);
    out << line;
  }
  return path;
}

ApprovalForm ReadApprovalForm(int port, const std::string& link) {
  ApprovalForm form;
  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(60, 0);
  browser.set_connection_timeout(10, 0);
  auto page = browser.Get(link);
  // An empty form stands for any failure to read the page or find the csrf field;
  // ApproveThroughPage detects it by its empty link.
  if (!page || page->status != 200) return form;
  std::smatch m;
  if (!std::regex_search(page->body, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")))
    return form;
  const std::string cookie = page->get_header_value("Set-Cookie");
  form.link = link;
  // Keeps only the name=value pair before the first attribute: "s=ab12; HttpOnly" becomes
  // "s=ab12", and a value without ';' is kept whole.
  form.cookie = cookie.substr(0, cookie.find(';'));
  form.body = "csrf=" + m[1].str() + "&decision=approve";
  return form;
}

int PostApprovalForm(int port, const ApprovalForm& form) {
  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(60, 0);
  browser.set_connection_timeout(10, 0);
  auto res = browser.Post(form.link, {{"Cookie", form.cookie}}, form.body,
                          "application/x-www-form-urlencoded");
  return res ? res->status : 0;
}

int ApproveThroughPage(int port, const std::string& link) {
  const ApprovalForm form = ReadApprovalForm(port, link);
  return form.link.empty() ? 0 : PostApprovalForm(port, form);
}

fs::path NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (fs::exists(p)) return p;
  return {};
}

Balancer::Balancer(const fs::path& dir, const std::vector<int>& upstreams) {
  const fs::path nginx = NginxBinary();
  if (nginx.empty()) {
    why_ = "nginx is not installed (Debian's nginx-light)";
    return;
  }
  // Binding and closing at once yields a free port number for nginx to listen on.
  const int probe = ListenOnLoopback(&port_);
  close(probe);
  fs::create_directories(dir / "logs");
  std::string servers;
  for (int p : upstreams) servers += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
  const std::string d = dir.string();
  // Every path nginx writes is inside the test's folder; `user` only matters when run as root.
  const std::string conf =
      std::string(geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\npid " + d +
      "/nginx.pid;\nerror_log " + d + "/logs/error.log info;\n" +
      "events { worker_connections 4096; }\nhttp {\n  access_log " + d + "/logs/access.log;\n" +
      "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n" +
      "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" +
      "  scgi_temp_path " + d + "/scgi;\n  upstream tamrix {\n" + servers +
      "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
      ";\n    location / {\n      proxy_pass http://tamrix;\n" +
      "      proxy_next_upstream error timeout;\n      proxy_http_version 1.1;\n" +
      "      proxy_set_header Host $http_host;\n      proxy_connect_timeout 5s;\n" +
      "      proxy_read_timeout 90s;\n    }\n  }\n}\n";
  std::ofstream(dir / "nginx.conf") << conf;
  // nginx -t parses the config first, so a broken setup is reported in why_ with nginx's error
  // output.
  RunResult check = Run({nginx.string(), "-t", "-p", d, "-c", d + "/nginx.conf"});
  if (check.status != 0) {
    why_ = "nginx cannot run here: " + check.err;
    return;
  }
  // With daemon off, nginx stays this Process's own child, so destroying nginx_ signals and reaps
  // it.
  nginx_ =
      std::make_unique<Process>(std::vector<std::string>{nginx.string(), "-p", d, "-c",
                                                         d + "/nginx.conf", "-g", "daemon off;"},
                                dir / "nginx");
  // nginx has no start-up line: its first answer says it is up.
  for (int i = 0; i < 600; ++i) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1, 0);
    // Any response proves nginx is listening, whatever its status. There are up to 600 tries, each
    // with a one-second connect limit and a 100 ms wait for exit.
    if (auto res = c.Get("/"); res) return;
    // An nginx that has exited will never answer, so polling stops and its error log is reported.
    if (nginx_->Wait(100ms)) break;
  }
  why_ = "nginx did not answer: " + ReadFile(dir / "logs/error.log");
}

Balancer::~Balancer() = default;

}  // namespace tamrix::test
