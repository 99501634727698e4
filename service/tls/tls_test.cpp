#include "service/tls/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <thread>

#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A private CA, a server certificate for localhost and 127.0.0.1 signed by it, and the faulty
// files around them, all made with the openssl tool once for the suite.
class TlsFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::HaveProgram("openssl")) return;
    dir_ = new test::TempDir();
    const fs::path d = dir_->path();
    auto run = [&](std::vector<std::string> argv) {
      test::RunOptions o;
      o.cwd = d;
      test::RunResult r = test::Run(argv, o);
      if (r.status != 0) ADD_FAILURE() << argv[1] << ": " << r.err;
    };
    const std::vector<std::string> p256 = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                           "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b,
                   const std::vector<std::string>& c) {
      a.insert(a.end(), b.begin(), b.end());
      a.insert(a.end(), c.begin(), c.end());
      return a;
    };
    run(with({"openssl", "req", "-x509"}, p256,
             {"-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Test CA", "-days", "30"}));
    run(with({"openssl", "req"}, p256,
             {"-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost"}));
    dir_->Write("san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run({"openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "30", "-extfile", "san.ext", "-out", "leaf.pem"});
    dir_->Write("chain.pem", test::ReadFile(d / "leaf.pem") + test::ReadFile(d / "ca.pem"));
    run({"openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         "other.key"});
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", "ed.key"});
    run({"openssl", "pkey", "-in", "leaf.key", "-aes256", "-passout", "pass:secret", "-out",
         "encrypted.key"});
    // A certificate that ended in 2020: `openssl ca` takes explicit dates.
    dir_->Write("index.txt", "");
    dir_->Write("serial", "01\n");
    dir_->Write("ca.cnf",
                "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = any\n[any]\n"
                "commonName = supplied\n");
    run({"openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
         "-in", "leaf.csr", "-out", "expired.pem", "-notext", "-startdate", "20200101000000Z",
         "-enddate", "20200102000000Z"});
    dir_->Write(
        "garbled.pem",
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    dir_->Write("garbled.key",
                "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    dir_->Write("text.pem", "hello\n");
    // Written with the umask's 0644; as a key file it would be refused for that alone.
    fs::permissions(d / "garbled.key", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "openssl is not installed: no test certificates";
  }
  static fs::path F(const std::string& name) { return dir_->path() / name; }
  static test::TempDir* dir_;
};
test::TempDir* TlsFiles::dir_ = nullptr;

TEST_F(TlsFiles, LoadsAChainAndItsKeyForTlsOneTwoAndUp) {
  for (const char* cert : {"leaf.pem", "chain.pem"}) {
    SCOPED_TRACE(cert);
    Result<std::shared_ptr<boost::asio::ssl::context>> ctx = LoadTlsContext(F(cert), F("leaf.key"));
    ASSERT_TRUE(ctx) << ctx.error().message();
    SSL_CTX* native = (*ctx)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
    EXPECT_NE(SSL_CTX_get0_certificate(native), nullptr);
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get0_chain_certs(native, &extra);
    EXPECT_EQ(extra ? sk_X509_num(extra) : 0, std::string(cert) == "chain.pem" ? 1 : 0);
  }
}

// The expiry read back from the context is the one openssl wrote, to the second.
TEST_F(TlsFiles, TellsWhenTheServedCertificateEnds) {
  const auto noon = std::chrono::system_clock::from_time_t(1577880000);  // 2020-01-01T12:00Z
  Result<std::shared_ptr<boost::asio::ssl::context>> ctx =
      LoadTlsContext(F("expired.pem"), F("leaf.key"), noon);
  ASSERT_TRUE(ctx) << ctx.error().message();
  const auto end = CertificateNotAfter(**ctx);
  ASSERT_TRUE(end);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*end), 1577923200);  // 2020-01-02T00:00Z
  boost::asio::ssl::context empty(boost::asio::ssl::context::tls_server);
  EXPECT_FALSE(CertificateNotAfter(empty));
}

TEST_F(TlsFiles, RefusesEachFaultNamingTheFile) {
  struct Case {
    const char* cert;
    const char* key;
    std::string message;  // CERT and KEY stand for the paths given
  };
  const std::vector<Case> cases = {
      {"missing.pem", "leaf.key", "CERT: cannot read: no such file or directory"},
      {"leaf.pem", "missing.key", "KEY: cannot read: no such file or directory"},
      {".", "leaf.key", "CERT: cannot read: is a directory"},
      {"text.pem", "leaf.key", "CERT: no PEM certificate in it"},
      {"leaf.key", "leaf.key", "CERT: no PEM certificate in it"},
      {"garbled.pem", "leaf.key", "CERT: malformed certificate: "},
      {"leaf.pem", "leaf.pem", "KEY: no PEM private key in it"},
      {"leaf.pem", "text.pem", "KEY: no PEM private key in it"},
      {"leaf.pem", "garbled.key", "KEY: malformed private key: "},
      {"leaf.pem", "encrypted.key",
       "KEY: the private key is encrypted; give it without a passphrase"},
      {"leaf.pem", "other.key", "KEY: the private key does not match the certificate in CERT"},
      {"leaf.pem", "ed.key", "KEY: the private key does not match the certificate in CERT"},
      {"leaf.pem", "ca.key", "KEY: the private key does not match the certificate in CERT"},
      {"expired.pem", "leaf.key", "CERT: the certificate expired on 2020-01-02T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.key);
    std::string want = c.message;
    for (auto [mark, path] :
         {std::pair<std::string, fs::path>{"CERT", F(c.cert)}, {"KEY", F(c.key)}})
      for (size_t at; (at = want.find(mark)) != std::string::npos;)
        want.replace(at, mark.size(), path.string());
    Result<std::shared_ptr<boost::asio::ssl::context>> ctx = LoadTlsContext(F(c.cert), F(c.key));
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message().substr(0, want.size()), want) << ctx.error().message();
  }
}

// As PostgreSQL treats its key: its group may read it (a key shared through ssl-cert), nobody
// else may do anything with it.
TEST_F(TlsFiles, RefusesAKeyOthersMayUseAndLetsItsGroupReadIt) {
  test::TempDir tmp;
  struct Case {
    mode_t mode;
    const char* how;  // null: loaded
  };
  const std::vector<Case> cases = {
      {0600, nullptr},
      {0400, nullptr},
      {0640, nullptr},
      {0644, "readable by others (mode 0644)"},
      {0604, "readable by others (mode 0604)"},
      {0602, "writable by others (mode 0602)"},
      {0660, "writable by its group (mode 0660)"},
      {0601, "accessible by others (mode 0601)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path key = tmp.path() / "the key.pem";
    fs::copy_file(F("leaf.key"), key, fs::copy_options::overwrite_existing);
    fs::permissions(key, static_cast<fs::perms>(c.mode), fs::perm_options::replace);
    Result<std::shared_ptr<boost::asio::ssl::context>> ctx = LoadTlsContext(F("leaf.pem"), key);
    if (!c.how) {
      EXPECT_TRUE(ctx) << ctx.error().message();
      continue;
    }
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message(),
              key.string() + ": the private key is " + c.how + "; run: chmod 600 '" + key.string() +
                  "' (or chmod 640, to share it with a group such as ssl-cert)");
  }
}

TEST_F(TlsFiles, ChecksTheValidityPeriodAtTheTimeGiven) {
  const auto now = system_clock::now();
  EXPECT_TRUE(LoadTlsContext(F("leaf.pem"), F("leaf.key"), now + std::chrono::hours(24 * 29)));
  Result<std::shared_ptr<boost::asio::ssl::context>> late =
      LoadTlsContext(F("leaf.pem"), F("leaf.key"), now + std::chrono::hours(24 * 31));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find(": the certificate expired on 20"), std::string::npos);
  Result<std::shared_ptr<boost::asio::ssl::context>> early =
      LoadTlsContext(F("leaf.pem"), F("leaf.key"), now - std::chrono::hours(48));
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find(": the certificate is not valid before 20"),
            std::string::npos);
  EXPECT_TRUE(LoadTlsContext(F("expired.pem"), F("leaf.key"),
                             system_clock::from_time_t(1577880000)));  // 2020-01-01T12:00Z
}

// A real handshake: a server on loopback with the loaded context, and openssl's client trusting
// only the private CA, checking the name and the address.
TEST_F(TlsFiles, ServesAHandshakeThatTheCaVerifiesForLocalhostAndItsAddress) {
  namespace asio = boost::asio;
  Result<std::shared_ptr<asio::ssl::context>> ctx = LoadTlsContext(F("leaf.pem"), F("leaf.key"));
  ASSERT_TRUE(ctx) << ctx.error().message();
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(acceptor.local_endpoint().port());

  const std::vector<std::vector<std::string>> clients = {
      {"-verify_hostname", "localhost", "-tls1_2"},
      {"-verify_ip", "127.0.0.1", "-tls1_3"},
      {"-verify_hostname", "localhost", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
  };
  // One connection per client; every client connects, so every accept returns.
  std::thread server([&] {
    for (size_t i = 0; i < clients.size(); ++i) {
      asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) return;
      timeval limit{30, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, **ctx);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::write(tls, asio::buffer(std::string("hello over tls\n")), ec);
      tls.shutdown(ec);
    }
  });
  std::vector<test::RunResult> results;
  for (const auto& extra : clients) {
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + port,
                                     "-CAfile",
                                     F("ca.pem").string(),
                                     "-verify_return_error",
                                     "-servername",
                                     "localhost",
                                     "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    results.push_back(test::Run(argv));
  }
  server.join();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    EXPECT_EQ(results[i].out, "hello over tls\n") << results[i].err;
  }
  EXPECT_NE(results[2].status, 0) << "a TLS 1.1 client was served";
  EXPECT_EQ(results[2].out, "");
}

TEST(ListenPolicy, PlainHttpOnlyOnLoopbackUnlessAProxyTerminatesTls) {
  const std::string refused = "refusing plain HTTP on ";
  struct Case {
    const char* host;
    const char* cert;
    const char* key;
    bool insecure;
    std::string error;  // empty: allowed; else the message's start
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "", "", false, ""},
      {"127.8.9.10", "", "", false, ""},
      {"::1", "", "", false, ""},
      {"::ffff:127.0.0.1", "", "", false, ""},
      {"localhost", "", "", false, ""},
      {"LocalHost", "", "", false, ""},
      {"0.0.0.0", "", "", false, refused + "0.0.0.0: "},
      {"::", "", "", false, refused + ":: "},
      {"192.168.1.5", "", "", false, refused + "192.168.1.5: "},
      {"128.0.0.1", "", "", false, refused + "128.0.0.1: "},
      {"::2", "", "", false, refused + "::2: "},
      {"approve.example.com", "", "", false, refused + "approve.example.com: "},
      {"localhost.example.com", "", "", false, refused + "localhost.example.com: "},
      {"0.0.0.0", "", "", true, ""},
      {"0.0.0.0", "c.pem", "k.pem", false, ""},
      {"127.0.0.1", "c.pem", "k.pem", false, ""},
      {"0.0.0.0", "c.pem", "", false, "--tls-cert needs --tls-key"},
      {"127.0.0.1", "", "k.pem", false, "--tls-key needs --tls-cert"},
      {"0.0.0.0", "c.pem", "k.pem", true, "--insecure-http is for a TLS proxy in front"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " cert=" + c.cert + " key=" + c.key +
                 " insecure=" + std::to_string(c.insecure));
    Error e = CheckListenPolicy({c.host, c.cert, c.key, c.insecure});
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      EXPECT_EQ(e.message().substr(0, c.error.size() - (c.error.back() == ' ')),
                c.error.substr(0, c.error.size() - (c.error.back() == ' ')))
          << e.message();
    }
  }
  // The refusal names both ways out.
  const std::string m = CheckListenPolicy({"0.0.0.0", "", "", false}).message();
  for (const char* part : {"--tls-cert", "--tls-key", "--insecure-http", "nginx", "Caddy"})
    EXPECT_NE(m.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace tamrix::service
