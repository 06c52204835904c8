// Feeds arbitrary bytes to the .env parser: it must answer with assignments or an error, never
// crash, hang or grow without bound, and whatever it accepts keeps the reader's promises
// (tests/dotenv/properties.hpp: valid unique names, no NUL in a value, and the assignments
// written back out parse to the same assignments).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "tests/dotenv/properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  if (auto broken = dotenvtest::CheckParse(content)) {
    std::fprintf(stderr, "fuzz_dotenv: %s\n", broken->c_str());
    __builtin_trap();
  }
  return 0;
}
