// Reading and refusing environment settings.
#include "dunmo/env_setting.hpp"

#include <cstdlib>

#include "dunmo/error.hpp"
#include "dunmo/format.hpp"

namespace dunmo {

// An unset variable and an empty one are both treated as absent.
std::optional<std::string_view> env_setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

// This function never returns: it always throws a ValueError naming the setting and quoting its
// value.
void refuse_env_setting(const char* name, std::string_view value, std::string_view expected) {
    throw ValueError(format("{}={} is not {}", name, debug_quoted(value), expected));
}

}  // namespace dunmo
