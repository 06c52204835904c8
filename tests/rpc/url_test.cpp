#include <gtest/gtest.h>

#include <string>

#include "lib/rpc/rpc.hpp"

namespace {

TEST(ParseEndpoint, SplitsUrlsAndHidesSecrets) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
    const char* redacted;  // Endpoint::Redacted()
    const char* logged;    // RedactURL()
  } cases[] = {
      {"http://localhost:8545", "http", "localhost", "8545", "/", "http://localhost:8545",
       "http://localhost:8545"},
      {"https://node.example.com/v3/SECRET", "https", "node.example.com", "443", "/v3/SECRET",
       "https://node.example.com:443", "https://node.example.com"},
      {"ws://127.0.0.1", "ws", "127.0.0.1", "80", "/", "ws://127.0.0.1:80", "ws://127.0.0.1"},
      {"wss://h.example/ws?apikey=SECRET#part", "wss", "h.example", "443", "/ws?apikey=SECRET",
       "wss://h.example:443", "wss://h.example"},
      {"HTTPS://Node.Example:8443?key=SECRET", "https", "Node.Example", "8443", "/?key=SECRET",
       "https://Node.Example:8443", "https://Node.Example:8443"},
      {"http://[::1]:8545/rpc", "http", "::1", "8545", "/rpc", "http://[::1]:8545",
       "http://[::1]:8545"},
      {"wss://[2001:db8::7]", "wss", "2001:db8::7", "443", "/", "wss://[2001:db8::7]:443",
       "wss://[2001:db8::7]"},
      {"https://user:SECRET@host.example/x", "https", "host.example", "443", "/x",
       "https://host.example:443", "https://host.example"},
      {"http://SECRET@host:0080", "http", "host", "80", "/", "http://host:80", "http://host:80"},
      {"http://host:", "http", "host", "80", "/", "http://host:80", "http://host"},
      {"ws://a:p@node_1.local:8546/a/b?c=d&e=SECRET", "ws", "node_1.local", "8546",
       "/a/b?c=d&e=SECRET", "ws://node_1.local:8546", "ws://node_1.local:8546"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.url);
    auto endpoint = rpc::ParseEndpoint(c.url);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Message();
    EXPECT_EQ(endpoint->scheme, c.scheme);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->target, c.target);
    EXPECT_EQ(endpoint->Redacted(), c.redacted);
    EXPECT_EQ(rpc::RedactURL(c.url), c.logged);
  }
}

TEST(ParseEndpoint, RejectsGarbageWithoutRepeatingIt) {
  struct Case {
    const char* url;
    const char* error;   // a part of the error text
    const char* logged;  // RedactURL()
  } cases[] = {
      {"", "not an absolute URL", "<invalid URL>"},
      {"localhost:8545/SECRET", "not an absolute URL", "<invalid URL>"},
      {"//SECRET@host/x", "not an absolute URL", "<invalid URL>"},
      {"1http://host/SECRET", "not an absolute URL", "<invalid URL>"},
      {"http://", "missing host", "<invalid URL>"},
      {"http://user:SECRET@:8545/", "missing host", "<invalid URL>"},
      {"http://host:99999/SECRET", "invalid port", "<invalid URL>"},
      {"http://host:0", "invalid port", "<invalid URL>"},
      {"http://host:-1", "invalid port", "<invalid URL>"},
      {"http://host:8545x?key=SECRET", "invalid port", "<invalid URL>"},
      {"http://ho st/SECRET", "blanks or control characters", "<invalid URL>"},
      {"http://host/SECRET\r\nX: y", "blanks or control characters", "<invalid URL>"},
      {"http://[::1/SECRET", "missing ']'", "<invalid URL>"},
      {"http://[::1]x/SECRET", "after ']'", "<invalid URL>"},
      {"http://[zz::q]:1", "invalid IPv6", "<invalid URL>"},
      {"http://[fe80::1%25eth0]:1", "invalid IPv6", "<invalid URL>"},
      {"http://::1:8545", "too many colons", "<invalid URL>"},
      {"http://h%41st/SECRET", "invalid character in host", "<invalid URL>"},
      {"http://h\xc3\xa9st/", "invalid character in host", "<invalid URL>"},
      {"ftp://user:SECRET@files.example/SECRET", "no known transport for URL scheme \"ftp\"",
       "ftp://files.example"},
      {"unix://SECRET@sock:1", "no known transport", "unix://sock:1"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.url);
    auto endpoint = rpc::ParseEndpoint(c.url);
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_NE(endpoint.error().Message().find(c.error), std::string::npos)
        << endpoint.error().Message();
    EXPECT_EQ(endpoint.error().Message().find("SECRET"), std::string::npos);
    EXPECT_EQ(rpc::RedactURL(c.url), c.logged);

    auto client = rpc::Client::Dial(c.url);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(), endpoint.error().Message());
  }
}

}  // namespace
