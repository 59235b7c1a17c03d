// Civil dates are converted with the day-count algorithms for the proleptic
// Gregorian calendar (eras of 400 years, March-based years so that the leap
// day falls at the end). They are exact for every int64 day count that this
// program can meet, and need neither gmtime nor timegm: the former is not
// locale-free everywhere and the latter is not standard.

#include "gateway/http_date.h"

#include <array>
#include <ctime>
#include <tuple>

namespace folvane {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Whole days since the epoch and the seconds into the last one. Computed
// from the remainder: multiplying the floored day count back overflows for
// times within a day of the int64 minimum (a file's mtime can be anything).
void SplitDays(int64_t unix_seconds, int64_t* days, int64_t* secs) {
  *days = unix_seconds / kSecondsPerDay;
  *secs = unix_seconds % kSecondsPerDay;
  if (*secs < 0) {
    *secs += kSecondsPerDay;
    --*days;
  }
}

CivilDate CivilFromDays(int64_t days) {
  days += 719468;  // shift the epoch to 0000-03-01
  int64_t era = FloorDiv(days, 146097);
  int64_t doe = days - era * 146097;  // [0, 146096]
  int64_t yoe =
      (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);      // [0, 365]
  int64_t mp = (5 * doy + 2) / 153;                           // [0, 11]
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = FloorDiv(year, 400);
  int64_t yoe = year - era * 400;
  int64_t mp = month > 2 ? month - 3 : month + 9;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

void AppendDigits(std::string* out, int64_t value, int width) {
  char buf[24];
  int n = 0;
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value)
                         : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  if (value < 0) out->push_back('-');
  while (n > 0) out->push_back(buf[--n]);
}

// A cursor over the value; each Take* consumes its piece or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(int n, int64_t* value) {
    if (s_.size() < static_cast<size_t>(n)) return false;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    *value = v;
    return true;
  }
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Time(int* hour, int* minute, int* second) {
    int64_t h, m, s;
    if (!Digits(2, &h) || !Literal(":") || !Digits(2, &m) || !Literal(":") ||
        !Digits(2, &s)) {
      return false;
    }
    *hour = static_cast<int>(h);
    *minute = static_cast<int>(m);
    *second = static_cast<int>(s);
    return true;
  }
  bool AtEnd() const { return s_.empty(); }
  char Peek() const { return s_.empty() ? '\0' : s_[0]; }

 private:
  std::string_view s_;
};

struct Fields {
  int64_t year = 0;
  int month = 0;  // 0-based while scanning
  int64_t day = 0;
  int hour = 0, minute = 0, second = 0;
};

bool ToSeconds(const Fields& f, int64_t* out) {
  int month = f.month + 1;
  if (f.day < 1 || f.day > DaysInMonth(f.year, month)) return false;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return false;
  int64_t days = DaysFromCivil(f.year, month, static_cast<int>(f.day));
  *out = days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ParseImfFixdate(std::string_view v, Fields* f) {
  Scanner s(v);
  int wday;
  return s.Name(kShortDays, &wday) && s.Literal(", ") && s.Digits(2, &f->day) &&
         s.Literal(" ") && s.Name(kMonths, &f->month) && s.Literal(" ") &&
         s.Digits(4, &f->year) && s.Literal(" ") &&
         s.Time(&f->hour, &f->minute, &f->second) && s.Literal(" GMT") &&
         s.AtEnd();
}

// The full year of a two-digit one: the next year with those digits from
// now's year on, or the one a century before when the date would then lie
// more than 50 years after now. The date is compared field by field with
// now 50 years on, so a 29 February that the later year lacks needs no
// conversion; it is refused afterwards only if the year chosen lacks it.
int64_t RollTwoDigitYear(const Fields& f, int64_t yy, int64_t now) {
  int64_t days, secs;
  SplitDays(now, &days, &secs);
  const CivilDate today = CivilFromDays(days);
  int64_t year = FloorDiv(today.year, 100) * 100 + yy;
  if (year < today.year) year += 100;
  const auto date =
      std::make_tuple(year, f.month + 1, f.day, f.hour, f.minute, f.second);
  const auto limit = std::make_tuple(
      today.year + 50, today.month, int64_t{today.day},
      static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
      static_cast<int>(secs % 60));
  return date > limit ? year - 100 : year;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool ParseRfc850(std::string_view v, int64_t now, Fields* f) {
  Scanner s(v);
  int wday;
  int64_t yy;
  if (!(s.Name(kLongDays, &wday) && s.Literal(", ") && s.Digits(2, &f->day) &&
        s.Literal("-") && s.Name(kMonths, &f->month) && s.Literal("-") &&
        s.Digits(2, &yy) && s.Literal(" ") &&
        s.Time(&f->hour, &f->minute, &f->second) && s.Literal(" GMT") &&
        s.AtEnd())) {
    return false;
  }
  f->year = RollTwoDigitYear(*f, yy, now);
  return true;
}

// "Sun Nov  6 08:49:37 1994"; the day is two digits or a space and one.
bool ParseAsctime(std::string_view v, Fields* f) {
  Scanner s(v);
  int wday;
  if (!(s.Name(kShortDays, &wday) && s.Literal(" ") &&
        s.Name(kMonths, &f->month) && s.Literal(" "))) {
    return false;
  }
  bool day_ok = s.Peek() == ' ' ? s.Literal(" ") && s.Digits(1, &f->day)
                                : s.Digits(2, &f->day);
  return day_ok && s.Literal(" ") && s.Time(&f->hour, &f->minute, &f->second) &&
         s.Literal(" ") && s.Digits(4, &f->year) && s.AtEnd();
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  int64_t days, secs;
  SplitDays(unix_seconds, &days, &secs);
  CivilDate date = CivilFromDays(days);
  // 1970-01-01 was a Thursday (index 4).
  int64_t wday = (days % 7 + 11) % 7;
  std::string out;
  out.reserve(29);
  out.append(kShortDays[static_cast<size_t>(wday)]).append(", ");
  AppendDigits(&out, date.day, 2);
  out.push_back(' ');
  out.append(kMonths[static_cast<size_t>(date.month - 1)]).push_back(' ');
  AppendDigits(&out, date.year, 4);
  out.push_back(' ');
  AppendDigits(&out, secs / 3600, 2);
  out.push_back(':');
  AppendDigits(&out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(&out, secs % 60, 2);
  out.append(" GMT");
  return out;
}

bool ParseHttpDate(std::string_view value, int64_t now, int64_t* unix_seconds) {
  Fields f;
  if (ParseImfFixdate(value, &f) ||
      (f = Fields(), ParseRfc850(value, now, &f)) ||
      (f = Fields(), ParseAsctime(value, &f))) {
    return ToSeconds(f, unix_seconds);
  }
  return false;
}

bool ParseHttpDate(std::string_view value, int64_t* unix_seconds) {
  return ParseHttpDate(value, static_cast<int64_t>(std::time(nullptr)),
                       unix_seconds);
}

}  // namespace folvane
