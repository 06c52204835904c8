// The MySQL connection's TLS modes against the test run's MariaDB server (which has TLS with a
// CA made for the run), and what the client sends to a fake server that offers no TLS and asks
// for the password in clear text.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "lib/orm/orm.hpp"
#include "tests/orm/fake_mysql_server.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"

namespace {

using namespace std::chrono_literals;
using Tls = orm::MysqlOptions::Tls;

// The cipher of the connection's TLS session; empty on a plain connection.
std::string cipher(orm::DB& db) {
  auto rows = db.Query("SHOW STATUS LIKE 'Ssl_cipher'");
  EXPECT_TRUE(rows && rows->size() == 1) << (rows ? "" : rows.error().Message());
  if (!rows || rows->size() != 1) return "";
  return rows->front().Text("Value").value_or(std::nullopt).value_or("");
}

// A CA of its own, which signed nothing the server holds.
std::filesystem::path otherCA(const testsupport::TempDir& dir) {
  const auto path = dir.path() / "other-ca.pem";
  auto r =
      testsupport::Run({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                 "/CN=Other test CA", "-keyout",
                                 (dir.path() / "other-key.pem").string(), "-out", path.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

TEST(MysqlTls, ModesAgainstTheTestServer) {
  const auto server = testsupport::TestMariaDB();
  ASSERT_TRUE(server) << "SCANNER_TEST_MARIADB_DIR does not name a running test server";
  testsupport::TempDir dir;
  const std::string ca = (server->dir / "ca.pem").string();
  const std::string other = otherCA(dir).string();
  struct Case {
    const char* what;
    Tls tls;
    std::string ca;
    std::string host;
    bool encrypted;     // when it connects
    const char* error;  // part of the error text; null when it connects
  } cases[] = {
      {"off", Tls::kOff, "", "127.0.0.1", false, nullptr},
      {"preferred", Tls::kPreferred, "", "127.0.0.1", true, nullptr},
      {"required", Tls::kRequired, "", "127.0.0.1", true, nullptr},
      {"verify, by address", Tls::kVerify, ca, "127.0.0.1", true, nullptr},
      {"verify, by name", Tls::kVerify, ca, "localhost", true, nullptr},
      {"verify, another CA", Tls::kVerify, other, "127.0.0.1", false,
       "Error 2026 (HY000): TLS/SSL error: "},
      // The resolver reads 127.1 as 127.0.0.1, but the certificate check takes it as a host
      // name, which the certificate does not hold.
      {"verify, host not in the certificate", Tls::kVerify, ca, "127.1", false,
       "Error 2026 (HY000): TLS/SSL error: Validation of SSL server certificate failed"},
      {"verify without a CA", Tls::kVerify, "", "127.0.0.1", false,
       "verifying the server's certificate needs a CA file"},
  };
  for (const Case& c : cases) {
    orm::MysqlOptions options{c.host, server->port, server->user, server->password,
                              "",     c.tls,        c.ca};
    auto db = orm::DB::OpenMysql(options, testsupport::QuietLog());
    if (c.error == nullptr) {
      ASSERT_TRUE(db) << c.what << ": " << db.error().Message();
      EXPECT_EQ(cipher(**db).empty(), !c.encrypted) << c.what;
      continue;
    }
    ASSERT_FALSE(db) << c.what;
    const std::string& message = db.error().Message();
    EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
    if (c.tls == Tls::kVerify && !c.ca.empty()) {
      EXPECT_NE(message.find("server certificate checked for host \"" + c.host + "\""),
                std::string::npos)
          << c.what << ": " << message;
    }
    EXPECT_EQ(message.find(server->password), std::string::npos) << c.what;
  }
}

// Accounts of the test server with the methods that a service outside DB_TLS=verify may use
// (MariaDB's ed25519, which never hands over the password) and may not (PAM, which asks for
// it through dialog): the first logs in in every mode, the second is refused outside verify.
TEST(MysqlTls, AccountMethodsAgainstTheTestServer) {
  const auto server = testsupport::TestMariaDB();
  ASSERT_TRUE(server) << "SCANNER_TEST_MARIADB_DIR does not name a running test server";
  const std::string ca = (server->dir / "ca.pem").string();
  auto admin = orm::DB::OpenMysql(
      {"127.0.0.1", server->port, server->user, server->password, "", Tls::kOff, ""},
      testsupport::QuietLog());
  ASSERT_TRUE(admin) << admin.error().Message();
  for (const char* plugin : {"auth_ed25519", "auth_pam"}) {
    auto installed =
        (*admin)->Query("SELECT 1 FROM information_schema.PLUGINS WHERE PLUGIN_LIBRARY = ?",
                        {plugin + std::string(".so")});
    ASSERT_TRUE(installed) << installed.error().Message();
    if (installed->empty()) {
      auto r = (*admin)->Exec(fmt::format("INSTALL SONAME '{}'", plugin));
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  const std::string password = "ed-7b3f/pass@word";
  struct Account {
    const char* user;
    std::string via;
    bool loginOutsideVerify;
  } accounts[] = {
      {"scanner_ed25519", fmt::format("ed25519 USING PASSWORD('{}')", password), true},
      {"scanner_pam", "pam", false},
  };
  for (const Account& a : accounts) {
    ASSERT_TRUE((*admin)->Exec(fmt::format("DROP USER IF EXISTS '{}'@'%'", a.user)));
    auto created =
        (*admin)->Exec(fmt::format("CREATE USER '{}'@'%' IDENTIFIED VIA {}", a.user, a.via));
    ASSERT_TRUE(created) << created.error().Message();
    const struct {
      const char* name;
      Tls tls;
      std::string ca;
    } modes[] = {{"off", Tls::kOff, ""},
                 {"preferred", Tls::kPreferred, ""},
                 {"required", Tls::kRequired, ""},
                 {"verify", Tls::kVerify, ca}};
    for (const auto& mode : modes) {
      // Over verified TLS PAM gets the password, and refuses it (no such system user).
      if (!a.loginOutsideVerify && mode.tls == Tls::kVerify) continue;
      const std::string what = fmt::format("{}, {}", a.user, mode.name);
      auto db =
          orm::DB::OpenMysql({"127.0.0.1", server->port, a.user, password, "", mode.tls, mode.ca},
                             testsupport::QuietLog());
      if (a.loginOutsideVerify) {
        ASSERT_TRUE(db) << what << ": " << db.error().Message();
        auto who = (*db)->Query("SELECT CURRENT_USER() AS who");
        ASSERT_TRUE(who && who->size() == 1) << what;
        EXPECT_EQ(who->front().Text("who").value_or(std::nullopt).value_or(""),
                  std::string(a.user) + "@%")
            << what;
      } else {
        ASSERT_FALSE(db) << what;
        EXPECT_NE(db.error().Message().find("asked for the authentication method dialog"),
                  std::string::npos)
            << what << ": " << db.error().Message();
      }
    }
    ASSERT_TRUE((*admin)->Exec(fmt::format("DROP USER '{}'@'%'", a.user)));
  }
}

constexpr const char* kPassword = "pw-never-in-clear-7c1e";

// Waits until the fake server has served `n` connections to their end, so that everything the
// client sent has been recorded.
void waitForSessions(const fakemysql::FakeMysqlServer& server, int n) {
  for (int i = 0; i < 400 && server.Sessions() < n; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_GE(server.Sessions(), n);
}

// A server (or someone in the middle) that asks for a method which hands over the password, in
// clear text or encrypted to a key the server chose, gets nothing after its request unless the
// connection is verified TLS: the client refuses on a plain connection and on TLS whose
// certificate nobody checked, and says which method and what would allow it.
TEST(MysqlTls, PasswordMethodsAreRefusedWithoutVerifiedTls) {
  testsupport::TempDir dir;
  const std::string cert = otherCA(dir).string();
  const std::string key = (dir.path() / "other-key.pem").string();
  const char* methods[] = {"caching_sha2_password", "sha256_password", "mysql_clear_password",
                           "dialog"};
  struct Case {
    const char* what;
    Tls tls;
    bool serverTls;  // the server offers TLS (and speaks it)
  } cases[] = {
      {"off", Tls::kOff, false},
      {"off, TLS offered", Tls::kOff, true},
      {"preferred", Tls::kPreferred, false},
      {"preferred, TLS offered", Tls::kPreferred, true},
      {"required, TLS offered", Tls::kRequired, true},
  };
  for (const char* method : methods) {
    for (const Case& c : cases) {
      const std::string what = fmt::format("{}, {}", method, c.what);
      fakemysql::FakeMysqlServer server(fakemysql::Answer::kSwitch,
                                        {.method = method,
                                         .tlsCert = c.serverTls ? cert : "",
                                         .tlsKey = c.serverTls ? key : "",
                                         .greetingMethod = "mysql_native_password"});
      orm::MysqlOptions options{"127.0.0.1", server.Port(), "scanner", kPassword, "", c.tls, ""};
      auto db = orm::DB::OpenMysql(options, testsupport::QuietLog());
      ASSERT_FALSE(db) << what;
      const std::string& message = db.error().Message();
      EXPECT_NE(message.find(fmt::format("asked for the authentication method {}", method)),
                std::string::npos)
          << what << ": " << message;
      EXPECT_NE(message.find("DB_TLS=verify"), std::string::npos) << what << ": " << message;
      waitForSessions(server, 1);
      EXPECT_NE(server.Received().find("scanner"), std::string::npos) << what;
      EXPECT_EQ(server.ReceivedAfterSwitch(), "") << what;
      EXPECT_EQ(server.Received().find(kPassword), std::string::npos) << what;
    }
  }
  // With verify, a server without TLS is refused before the login.
  fakemysql::Options sha2;
  sha2.method = "caching_sha2_password";
  fakemysql::FakeMysqlServer server(fakemysql::Answer::kSwitch, sha2);
  orm::MysqlOptions options{"127.0.0.1", server.Port(), "scanner", kPassword,
                            "",          Tls::kVerify,  cert};
  auto db = orm::DB::OpenMysql(options, testsupport::QuietLog());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().Message().find("SSL is required, but the server does not support it"),
            std::string::npos)
      << db.error().Message();
  waitForSessions(server, 1);
  EXPECT_EQ(server.Received().find("scanner"), std::string::npos);
}

// A server that accepts the login without TLS, either offering none or offering TLS that
// cannot work: fine unless TLS is required.
TEST(MysqlTls, PlainLoginOnlyUnlessTlsIsRequired) {
  using fakemysql::Answer;
  struct Case {
    Answer answer;
    Tls tls;
    const char* error;  // part of the error text; null when it connects
    int sessions;       // connections the client made
    bool loginSent;     // the handshake response (user name, ...) reached the server
    const char* greetingMethod = "mysql_native_password";
  } cases[] = {
      {Answer::kAccept, Tls::kOff, nullptr, 1, true},
      {Answer::kAccept, Tls::kPreferred, nullptr, 1, true},
      // Refused before the login.
      {Answer::kAccept, Tls::kRequired, "TLS is required, but the server did not offer it", 1,
       false},
      {Answer::kSwitch, Tls::kRequired, "TLS is required, but the server did not offer it", 1,
       false},
      {Answer::kBrokenTls, Tls::kOff, nullptr, 1, true},
      // TLS first, then plain.
      {Answer::kBrokenTls, Tls::kPreferred, nullptr, 2, true},
      {Answer::kBrokenTls, Tls::kRequired, "Error 2026 (HY000): TLS/SSL error", 1, false},
      // A MySQL 8 server names caching_sha2_password in its greeting, and then switches to the
      // account's method.
      {Answer::kSwitch, Tls::kOff, nullptr, 1, true, "caching_sha2_password"},
      {Answer::kSwitch, Tls::kPreferred, nullptr, 1, true, "caching_sha2_password"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    fakemysql::FakeMysqlServer server(c.answer, {.method = "mysql_native_password",
                                                 .tlsCert = "",
                                                 .tlsKey = "",
                                                 .greetingMethod = c.greetingMethod});
    {
      orm::MysqlOptions options{"127.0.0.1", server.Port(), "scanner", kPassword, "", c.tls, ""};
      auto db = orm::DB::OpenMysql(options, testsupport::QuietLog());
      if (c.error != nullptr) {
        ASSERT_FALSE(db) << "case " << i;
        EXPECT_NE(db.error().Message().find(c.error), std::string::npos)
            << "case " << i << ": " << db.error().Message();
      } else {
        ASSERT_TRUE(db) << "case " << i << ": " << db.error().Message();
        EXPECT_TRUE((*db)->Ping()) << "case " << i;
      }
    }
    waitForSessions(server, c.sessions);
    EXPECT_EQ(server.Sessions(), c.sessions) << "case " << i;
    EXPECT_EQ(server.Received().find("scanner") != std::string::npos, c.loginSent) << "case " << i;
    EXPECT_EQ(server.Received().find(kPassword), std::string::npos) << "case " << i;
  }
}

}  // namespace
