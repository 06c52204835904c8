#include "holders/pass.hpp"

#include <chrono>

#include <fmt/format.h>

namespace holders {

errors::Result<void> Stopping::Check() const {
  if (clock_.stopped()) return errors::Fail("the service is stopping", errors::Kind::kCancelled);
  if (lease_ != nullptr && !lease_->Held()) {
    return errors::Fail(fmt::format("another instance holds the lease of chain {}", chainID_),
                        errors::Kind::kLeaseLost);
  }
  return {};
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

errors::Result<eth::Address> ContractAddress(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return eth::ParseAddress("");
  const auto last = text.find_last_not_of(kBlanks);
  return eth::ParseAddress(text.substr(first, last - first + 1));
}

}  // namespace holders
