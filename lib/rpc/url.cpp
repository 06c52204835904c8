// Endpoint URLs: parsing, redaction for logs, and the credentials they may carry.
//
// Only absolute URLs of the form scheme://[userinfo@]host[:port][/path][?query][#fragment] are
// accepted. Error texts never repeat the URL, since its path, query or user information often
// hold an API key.

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "lib/rpc/internal.hpp"
#include "lib/rpc/rpc.hpp"
#include "lib/text/hex.hpp"

namespace rpc {
namespace {

using text::HexDigitValue;

/// The pieces of an absolute URL, before any check of the scheme.
struct UrlParts {
  std::string scheme;  // lower case
  // A view into the URL given to splitUrl, valid only while that text lives; its escapes are not
  // decoded.
  std::string_view userinfo;
  std::string host;  // IPv6 literals without brackets
  std::string port;  // empty when the URL names none
  // Path and query without the fragment; starts with '/' even when the URL has no path.
  std::string target;
};

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Leaves out '%' and ':', so escaped host names are refused and a colon in a stored host means
// IPv6.
bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

errors::Result<UrlParts> splitUrl(std::string_view url) {
  constexpr std::string_view kInvalid = "invalid RPC URL: ";
  // Checks the whole text first, so that no piece can hold a raw space or line break. Without the
  // cast, bytes from 0x80 up would be negative where char is signed and count as blanks.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return errors::Fail(std::string(kInvalid) + "contains blanks or control characters");
  }
  UrlParts parts;
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])) ||
      !std::all_of(url.begin(), url.begin() + sep, isSchemeChar)) {
    return errors::Fail(std::string(kInvalid) + "not an absolute URL (scheme://host)");
  }
  parts.scheme.assign(url.substr(0, sep));
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::string_view rest = url.substr(sep + 3);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  target = target.substr(0, target.find('#'));
  parts.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);

  std::string_view hostPort = authority;
  // The last '@' counts, so a password may hold a raw one: "u:p@ss@h" has the user information
  // "u:p@ss".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
  }

  std::string_view portText;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) {
      return errors::Fail(std::string(kInvalid) + "missing ']' in host");
    }
    parts.host.assign(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return errors::Fail(std::string(kInvalid) + "unexpected text after ']' in host");
    }
    if (!after.empty()) portText = after.substr(1);
    boost::system::error_code ec;
    // The address parser also takes a scope such as "fe80::1%eth0"; the search for '%' refuses it.
    boost::asio::ip::make_address_v6(parts.host, ec);
    if (ec || parts.host.find('%') != std::string::npos) {
      return errors::Fail(std::string(kInvalid) + "invalid IPv6 address");
    }
  } else {
    std::size_t colon = hostPort.find(':');
    if (colon != std::string_view::npos && hostPort.rfind(':') != colon) {
      return errors::Fail(std::string(kInvalid) + "too many colons in host (IPv6 needs [ ])");
    }
    parts.host.assign(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) portText = hostPort.substr(colon + 1);
    if (!std::all_of(parts.host.begin(), parts.host.end(), isHostChar)) {
      return errors::Fail(std::string(kInvalid) + "invalid character in host");
    }
  }
  if (parts.host.empty()) return errors::Fail(std::string(kInvalid) + "missing host");

  if (!portText.empty()) {
    unsigned port = 0;
    // The end check refuses text after the digits ("80a"), and a number too large for unsigned
    // sets ec.
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
      return errors::Fail(std::string(kInvalid) + "invalid port");
    }
    // Written anew from the number, so that leading zeros are gone when hostHeader compares it
    // with the default port as text.
    parts.port = std::to_string(port);
  }
  return parts;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

/// Decodes %XX escapes; a '%' that starts no valid escape stays as it is.
std::string percentDecode(std::string_view text) {
  // One pass, so a decoded '%' starts no new escape: "%2541" becomes "%41". A cut-off escape at
  // the end, such as "%4", is kept.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
        HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// Leaves out the target, which may hold a key. The port is shown even when it is the default.
std::string Endpoint::Redacted() const {
  return scheme + "://" + bracketed(host) + ":" + port;
}

bool Endpoint::Tls() const {
  return scheme == "https" || scheme == "wss";
}

bool Endpoint::WebSocket() const {
  return scheme == "ws" || scheme == "wss";
}

// A scheme is accepted when defaultPort knows it. The user information is not carried into the
// Endpoint; basicAuthorization reads it from the URL itself.
errors::Result<Endpoint> ParseEndpoint(std::string_view url) {
  auto parts = splitUrl(url);
  if (!parts) return std::unexpected(parts.error());
  std::string_view fallback = detail::defaultPort(parts->scheme);
  if (fallback.empty()) {
    return errors::Fail("no known transport for URL scheme \"" + parts->scheme + "\"");
  }
  Endpoint endpoint;
  endpoint.scheme = std::move(parts->scheme);
  endpoint.host = std::move(parts->host);
  endpoint.port = parts->port.empty() ? std::string(fallback) : std::move(parts->port);
  endpoint.target = std::move(parts->target);
  return endpoint;
}

// Gathers the user information, path and query of `url`, whole and in pieces, and replaces each
// place where one stands in `text` by "***". Scheme, host and port are not gathered.
std::string MaskURLSecrets(std::string_view text, std::string_view url) {
  auto parts = splitUrl(url);
  if (!parts) return std::string(text);
  // Shorter pieces are not masked by themselves, since they turn up in ordinary text: "/v1/abcd"
  // adds the whole path and "abcd", but not "v1".
  constexpr std::size_t kPieceMinimum = 4;
  std::vector<std::string> secrets;
  // Adds the secret as written and decoded, as the text may show either. The minimum must be at
  // least 1: an empty secret would match at every position.
  auto add = [&](std::string_view secret, std::size_t minimum) {
    for (std::string form : {std::string(secret), percentDecode(secret)}) {
      if (form.size() >= minimum) secrets.push_back(std::move(form));
    }
  };
  auto pieces = [&](std::string_view whole, char separator, auto&& each) {
    // An end without a separator becomes the size of the text, and the next start then lies past
    // it and ends the loop. Empty pieces are handed on too ("a::b" gives three), and add drops
    // them.
    for (std::size_t start = 0; start <= whole.size();) {
      std::size_t end = std::min(whole.find(separator, start), whole.size());
      each(whole.substr(start, end - start));
      start = end + 1;
    }
  };

  std::string_view userinfo = parts->userinfo;
  add(userinfo, 1);
  pieces(userinfo, ':', [&](std::string_view piece) { add(piece, kPieceMinimum); });
  std::string_view target = parts->target;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  // A bare "/" is no secret, and masking it would replace every slash in the text.
  if (path != "/") add(path, 1);
  pieces(path, '/', [&](std::string_view segment) { add(segment, kPieceMinimum); });
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    add(query, 1);
    pieces(query, '&', [&](std::string_view pair) {
      std::size_t equals = pair.find('=');
      // Only the value of a parameter counts, from the first '=' on: "key=abcd" adds "abcd".
      // Without '=' the whole parameter is taken.
      add(equals == std::string_view::npos ? pair : pair.substr(equals + 1), kPieceMinimum);
    });
  }
  // Longest first, so that a secret inside a longer one does not leave the rest of it shown.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& secret : secrets) {
    // Goes on behind the three stars just written, so a secret made of stars cannot match its own
    // mask forever.
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

// Also serves schemes without a known transport, and shows a port only when the URL names one.
std::string RedactURL(std::string_view url) {
  auto parts = splitUrl(url);
  if (!parts) return "<invalid URL>";
  std::string shown = parts->scheme + "://" + bracketed(parts->host);
  if (!parts->port.empty()) shown += ":" + parts->port;
  return shown;
}

std::string RedactURLs(std::string_view text) {
  constexpr std::string_view kSeparator = "://";
  // Where a URL in running text ends: a blank, a control character or a quote.
  const auto ends = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
  };
  // Punctuation after a URL that belongs to the sentence: kept.
  const auto trailing = [](char c) {
    return std::string_view(".,;:!?)]}").find(c) != std::string_view::npos;
  };
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`
  for (std::size_t sep = text.find(kSeparator); sep != std::string_view::npos;
       sep = text.find(kSeparator, sep + kSeparator.size())) {
    std::size_t start = sep;
    while (start > copied && isSchemeChar(text[start - 1])) --start;
    while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    // `copied` stays where it is, so this stretch goes out with the next append.
    if (start == sep) continue;  // no scheme before "://"
    std::size_t end = sep + kSeparator.size();
    while (end < text.size() && !ends(text[end])) ++end;
    std::size_t last = end;
    while (last > sep + kSeparator.size() && trailing(text[last - 1])) --last;
    std::string_view url = text.substr(start, last - start);
    out.append(text.substr(copied, start - copied));
    if (auto endpoint = ParseEndpoint(url)) {
      out += endpoint->Redacted();
    } else if (splitUrl(url)) {
      out += RedactURL(url);
    } else {
      std::string scheme(text.substr(start, sep - start));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out += scheme + "://***";
    }
    copied = last;
    // The loop's step adds the separator's length back. `last` is never before the end of "://",
    // so this cannot go below zero.
    sep = last - kSeparator.size();  // the next search starts after the URL
  }
  out.append(text.substr(copied));
  return out;
}

namespace detail {

// Expects a lower-case scheme. An empty result means that no transport is known, which
// ParseEndpoint turns into an error.
std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

// The port is left out when it is the scheme's default: https on 443 gives "node", on 8545
// "node:8545", and an IPv6 host "[::1]:8545".
std::string hostHeader(const Endpoint& endpoint) {
  std::string host = bracketed(endpoint.host);
  if (endpoint.port != defaultPort(endpoint.scheme)) host += ":" + endpoint.port;
  return host;
}

// Gives the value of a Basic authorization header, or an empty string when the URL is invalid or
// has no user information.
std::string basicAuthorization(std::string_view url) {
  auto parts = splitUrl(url);
  if (!parts || parts->userinfo.empty()) return {};
  std::string_view userinfo = parts->userinfo;
  std::size_t colon = userinfo.find(':');
  // Split at the first colon before decoding, so that an escaped colon (%3A) in the user name does
  // not end it.
  std::string credentials = percentDecode(userinfo.substr(0, colon));
  // Added even without a password: the user information "key" is encoded as "key:".
  credentials += ':';
  if (colon != std::string_view::npos) credentials += percentDecode(userinfo.substr(colon + 1));
  // Four characters for each three bytes begun, and one for the NUL that EVP_EncodeBlock writes:
  // "u:p" needs 4 * 1 + 1 = 5.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(credentials.data()),
                               static_cast<int>(credentials.size()));
  // The returned length does not count the NUL, so this cuts it off: "u:p" leaves the four
  // characters "dTpw".
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

}  // namespace detail
}  // namespace rpc
