#include "types/clock.hpp"

#include <fmt/format.h>

namespace quorvan::models {

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string rfc3339_utc(TimePoint t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto frac = hms.subseconds().count();  // nanoseconds, 0..999'999'999
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      text += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      text += fmt::format(".{:06}", frac / 1'000);
    } else {
      text += fmt::format(".{:09}", frac);
    }
  }
  text += "+00:00";
  return text;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string now_rfc3339(const Clock& clock) { return rfc3339_utc(clock()); }

}  // namespace quorvan::models
