#pragma once

#include <cstdlib>
#include <string>

// Sets an environment variable (or clears it, for a null value) for the life
// of the object, then puts back what was there.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : _name(name) {
    if (const char* old = std::getenv(name)) {
      _had = true;
      _old = old;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  EnvScope(const char* name, const std::string& value) : EnvScope(name, value.c_str()) {}
  ~EnvScope() { restore(); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

  // Puts the old value back now; the destructor then does nothing more.
  void restore() {
    if (_restored) return;
    _restored = true;
    if (_had) {
      setenv(_name.c_str(), _old.c_str(), 1);
    } else {
      unsetenv(_name.c_str());
    }
  }

 private:
  std::string _name;
  bool _had = false;
  std::string _old;
  bool _restored = false;
};
