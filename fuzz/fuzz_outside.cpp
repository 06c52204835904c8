// Feeds arbitrary bytes to logging::Outside, the guard for outside text in log lines: whatever
// comes in, what comes out is valid UTF-8 without a control character (tab excepted), holds at
// most kOutsideMaxCodePoints code points before an optional final "…", and equals the input
// when the input was already such text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "lib/log/log.hpp"

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The code points of `s` when it is valid UTF-8 (RFC 3629), checked independently of the code
// under test: one sequence at a time by its lead byte, shortest form, no surrogates, at most
// U+10FFFF.
std::optional<std::u32string> decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t cp = 0;
    if (b <= 0x7f) {
      n = 1;
      cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      n = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      n = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out += cp;
    i += n;
  }
  return out;
}

bool isControl(char32_t cp) {
  return (cp < 0x20 && cp != '\t') || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz_outside: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = logging::Outside(in);
  const auto points = decode(out);
  if (!points) broken("output is not valid UTF-8");
  for (const char32_t cp : *points) {
    if (isControl(cp)) broken("output holds a control character");
  }
  std::string_view kept = out;
  if (kept.ends_with(kEllipsis)) kept.remove_suffix(kEllipsis.size());
  if (decode(kept)->size() > logging::kOutsideMaxCodePoints) broken("output is too long");
  // Text that needs no escape and fits comes back unchanged.
  if (const auto inPoints = decode(in)) {
    bool plain = inPoints->size() <= logging::kOutsideMaxCodePoints;
    for (const char32_t cp : *inPoints) plain = plain && !isControl(cp);
    if (plain && out != in) broken("ordinary text changed");
  }
  return 0;
}
