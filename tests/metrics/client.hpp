#pragma once
// A small HTTP/1.1 client of the tests: one request per connection over loopback, the reply
// read until its end. Synchronous, with a receive timeout so that a hung server fails the test.

#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace metricstest {

/// The parts of a reply the tests look at.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string allow;
  std::string body;
};

/// Sends `request` (raw bytes) to host:port and reads one HTTP reply.
errors::Result<Reply> Exchange(std::string_view hostPort, std::string_view request);

/// GET `target` from host:port.
errors::Result<Reply> Get(std::string_view hostPort, std::string_view target);

}  // namespace metricstest
