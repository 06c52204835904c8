// The text of the automatic time stamps (created_at, updated_at) per database.

#include <ctime>

#include <fmt/format.h>

#include "lib/orm/orm.hpp"

namespace orm {

std::string TimeStamp(Dialect dialect, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto sinceEpoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto nanos = duration_cast<nanoseconds>(sinceEpoch - secs).count();
  // duration_cast cuts towards zero, so a time before 1970 leaves a negative rest: -1.25 s gives
  // -1 s and -250000000 ns, which becomes -2 s and 750000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (dialect == Dialect::kMysql) {
    // Cut, not rounded, so 999999999 gives .999 and never a fourth digit.
    out += fmt::format(".{:03}", nanos / 1000000);
    return out;
  }
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // 120000000 becomes .12; the test for zero above guarantees a digit to stop at.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  // Seconds east of UTC: -12600 gives -03:30.
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  out +=
      fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return out;
}

}  // namespace orm
