// Settings read from the environment (DUNMO_NUM_THREADS, DUNMO_MEMORY_BUDGET). An unset or empty
// variable leaves the default (`VAR= command` is how a shell clears one for a command); any
// other value must be well formed, or the call that reads it fails with a ValueError naming the
// variable and the value, so that a typo never passes for the default.
#pragma once

#include <optional>
#include <string_view>

namespace dunmo {

// The variable's value; nothing when it is unset or empty.
std::optional<std::string_view> env_setting(const char* name);

// Throws ValueError "{name}={value, quoted} is not {expected}".
[[noreturn]] void refuse_env_setting(const char* name, std::string_view value,
                                     std::string_view expected);

}  // namespace dunmo
