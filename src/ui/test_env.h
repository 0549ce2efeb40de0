#pragma once
// Test support: environment variables set or removed for one scope.
#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace q {

// Sets (value) or removes (nullptr) each variable and puts the old state back at
// the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every colour, width and bar setting removed, so that tests see the defaults.
#define Q_CLEAN_UI_ENV                                                                                    \
  ::q::ScopedEnv clean_ui_env_ {                                                                         \
    {"NO_COLOR", nullptr}, {"QUORRIDGE_PLAIN", nullptr}, {"QUORRIDGE_FORCE_TTY", nullptr},               \
        {"QUORRIDGE_WIDTH", nullptr}, {"COLUMNS", nullptr}, { "QUORRIDGE_ASCII", nullptr }                 \
  }

}  // namespace q
