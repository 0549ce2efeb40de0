#pragma once
// Test support: environment variables set or removed for one scope.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace q {

// Sets (value) or removes (nullptr) each variable and puts the old state back at
// the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      saved_.push_back({name, env_value(name)});
      set_env_value(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env_value(it->first, it->second);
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
