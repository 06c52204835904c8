#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "lib/rpc/rpc.hpp"
#include "tests/rpc/fault_server.hpp"
#include "tests/support/process.hpp"

namespace {

using nlohmann::json;
using rpctest::FaultServer;
using rpctest::Socket;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;

void openssl(const std::vector<std::string>& args) {
  testsupport::ProcessOptions options;
  options.argv = {"openssl"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto run = testsupport::Run(options);
  ASSERT_EQ(run.status, 0) << run.err;
}

/// A test CA and server certificates signed by it, made once for all tests in a temporary
/// folder: one certificate for DNS:localhost and one for DNS:node.example only.
class Certificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const fs::path& d = dir_->path();
    auto key = [](const fs::path& p) {
      return std::vector<std::string>{
          "-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes",  "-keyout", p.string()};
    };
    for (const char* ca : {"ca", "other-ca"}) {
      std::vector<std::string> args = {"req",     "-x509",
                                       "-days",   "2",
                                       "-subj",   std::string("/CN=Scanner test ") + ca,
                                       "-addext", "basicConstraints=critical,CA:TRUE",
                                       "-addext", "keyUsage=critical,keyCertSign",
                                       "-out",    (d / (std::string(ca) + ".pem")).string()};
      auto k = key(d / (std::string(ca) + ".key"));
      args.insert(args.end(), k.begin(), k.end());
      openssl(args);
    }
    for (const char* name : {"localhost", "node.example"}) {
      fs::path base = d / name;
      std::vector<std::string> csr = {"req", "-subj", std::string("/CN=") + name, "-out",
                                      base.string() + ".csr"};
      auto k = key(base.string() + ".key");
      csr.insert(csr.end(), k.begin(), k.end());
      openssl(csr);
      std::ofstream(base.string() + ".ext")
          << "subjectAltName=DNS:" << name << "\nextendedKeyUsage=serverAuth\n";
      openssl({"x509", "-req", "-days", "2", "-in", base.string() + ".csr", "-CA",
               (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial",
               "-extfile", base.string() + ".ext", "-out", base.string() + ".pem"});
    }
    fs::create_directory(d / "empty");
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  /// Trusts only the CA in `caFile` (a file of the temporary folder) while alive.
  struct TrustOnly {
    explicit TrustOnly(const std::string& caFile) {
      for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      }
      setenv("SSL_CERT_FILE", (dir_->path() / caFile).c_str(), 1);
      setenv("SSL_CERT_DIR", (dir_->path() / "empty").c_str(), 1);
    }
    ~TrustOnly() {
      for (const auto& [name, value] : saved) {
        value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
      }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  };

  /// A server context presenting the certificate made for `name`.
  static ssl::context serverContext(const std::string& name) {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file((dir_->path() / (name + ".pem")).string());
    context.use_private_key_file((dir_->path() / (name + ".key")).string(), ssl::context::pem);
    return context;
  }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* Certificates::dir_ = nullptr;

/// Serves JSON-RPC over HTTPS, or over WSS when `webSocket`, answering "0x1" to each request.
FaultServer::Handler tlsServer(ssl::context& context, bool webSocket) {
  return [&context, webSocket](Socket& socket) {
    boost::system::error_code ec;
    if (webSocket) {
      websocket::stream<ssl::stream<Socket&>> ws(socket, context);
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (!ec) ws.accept(ec);
      while (!ec) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) return;
        ws.write(boost::asio::buffer(rpctest::Reply(
                     rpctest::RequestId(boost::beast::buffers_to_string(buffer.data())), "0x1")),
                 ec);
      }
      return;
    }
    ssl::stream<Socket&> stream(socket, context);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    while (auto request = rpctest::ReadRequest(stream, buffer)) {
      std::string reply = rpctest::HttpResponse(
          200, "OK", rpctest::Reply(rpctest::RequestId(request->body()), "0x1"));
      boost::asio::write(stream, boost::asio::buffer(reply), ec);
      if (ec) return;
    }
  };
}

TEST_F(Certificates, ChainAndHostNameAreVerified) {
  struct Case {
    const char* scheme;
    const char* host;       // host of the URL (all resolve to the loopback server)
    const char* served;     // certificate the server presents
    const char* trusted;    // CA file the client trusts
    const char* wantError;  // empty: the call succeeds; else the end of the error text
  } cases[] = {
      {"https", "localhost", "localhost", "ca.pem", ""},
      {"wss", "localhost", "localhost", "ca.pem", ""},
      {"https", "localhost", "localhost", "other-ca.pem",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wss", "localhost", "localhost", "other-ca.pem",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"https", "localhost", "node.example", "ca.pem",
       "tls: failed to verify certificate: hostname mismatch"},
      {"wss", "localhost", "node.example", "ca.pem",
       "tls: failed to verify certificate: hostname mismatch"},
      {"https", "127.0.0.1", "localhost", "ca.pem",
       "tls: failed to verify certificate: IP address mismatch"},
      {"http", "localhost", "localhost", "ca.pem", ""},  // a TLS server asked in plain HTTP
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.scheme + " " + c.host + " " + c.served +
                 " " + c.trusted);
    std::string scheme = c.scheme;
    bool webSocket = scheme == "wss";
    ssl::context context = serverContext(c.served);
    FaultServer server(tlsServer(context, webSocket));
    std::string base = server.Url(scheme, "").replace(scheme.size() + 3, 9, c.host);
    TrustOnly trust(c.trusted);

    auto client = rpc::Client::Dial(base + "/SECRETKEY", {.retry = {.maxTries = 1}});
    errors::Result<json> result =
        client ? (*client)->Call("eth_chainId", json::array()) : std::unexpected(client.error());
    if (scheme == "http") {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Message().starts_with("Post \"" + base + "\": "))
          << result.error().Message();
      continue;
    }
    if (*c.wantError == '\0') {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(*result, "0x1");
      continue;
    }
    ASSERT_FALSE(result.has_value());
    std::string prefix = webSocket ? "dial \"" : "Post \"";
    EXPECT_EQ(result.error().Message(), prefix + base + "\": " + c.wantError);
  }
}

}  // namespace
