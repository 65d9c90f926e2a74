// Wall-clock time as the app folder's files record it, and local calendar time.
#pragma once

#include <ctime>

namespace larkway {

// Seconds since the Unix epoch, with fractions: the time stamps of results, statistics,
// the profile and the caches.
double unix_time();

// `t` broken down in the local time zone.
std::tm local_time(std::time_t t);

// `t` broken down in UTC.
std::tm utc_time(std::time_t t);

}  // namespace larkway
