#pragma once

#include <ctime>

#include "support/EnvScope.h"

// Sets TZ for the life of the object and puts the previous zone back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : _tz("TZ", zone) { tzset(); }
  ~ScopedTimeZone() {
    _tz.restore();
    tzset();  // the library must see the old zone again, not only the variable
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  EnvScope _tz;
};
