// Feeds arbitrary bytes to the .env parser: it must answer with assignments or an error, never
// crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/dotenv/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto parsed = dotenv::Parse(content);
  if (parsed) {
    for (const auto& [name, value] : *parsed) {
      // Names are never empty and values never hold NUL bytes (the environment cannot).
      if (name.empty() || value.find('\0') != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
