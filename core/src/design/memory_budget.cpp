// The memory budget of file designs, read from the environment or the system.
#include "dunmo/design/memory_budget.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "dunmo/env_setting.hpp"

namespace dunmo::design {

namespace {

// MemAvailable of /proc/meminfo in bytes, if readable.
std::optional<std::size_t> system_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::size_t kb = 0;
    std::string unit;
    // Each line reads as key, number and unit; the getline call drops the rest of the line (the
    // unit) so that the next read starts at a key.
    while (in >> key >> kb) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kb * 1024;
    }
    // A missing file, or a line that breaks the key-then-number pattern before MemAvailable is
    // reached, ends the loop with no value.
    return std::nullopt;
}

// The limit of the process's memory cgroup (v1 memory.limit_in_bytes or v2 memory.max), if any.
std::optional<std::size_t> cgroup_limit() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // "id:controllers:path"
        const std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        std::string file;
        // A line naming the memory controller points to a v1 limit file; a line with an empty
        // controller list is v2, e.g. "0::/app" gives /sys/fs/cgroup/app/memory.max.
        if (controllers == "memory")
            file = "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
        else if (controllers.empty())
            file = "/sys/fs/cgroup" + path + "/memory.max";
        else
            continue;
        std::ifstream f(file);
        std::string text;
        // "max" means unlimited; an unreadable file, like an unparsable value below, moves on to
        // the next line.
        if (!(f >> text) || text == "max") continue;
        if (const std::optional<std::size_t> v = parse_memory_size(text)) return v;
    }
    return std::nullopt;
}

}  // namespace

// Accepts digits followed by at most one binary suffix letter, e.g. "512M" gives 512 * 2^20 =
// 536870912; an empty text, a leading non-digit or "12KB" gives no value.
std::optional<std::size_t> parse_memory_size(std::string_view text) {
    std::size_t value = 0, i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::size_t>(text[i] - '0');
        // Rejects the digit before value * 10 + digit could pass the size_t maximum.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0) return std::nullopt;
    std::size_t scale = 1;
    if (i + 1 == text.size()) {
        switch (text[i]) {
            case 'K':
            case 'k': scale = std::size_t{1} << 10; break;
            case 'M':
            case 'm': scale = std::size_t{1} << 20; break;
            case 'G':
            case 'g': scale = std::size_t{1} << 30; break;
            default: return std::nullopt;
        }
    } else if (i != text.size()) {
        return std::nullopt;
    }
    // Also rejects a suffix that would overflow, such as a huge count with G.
    if (value > std::numeric_limits<std::size_t>::max() / scale) return std::nullopt;
    return value * scale;
}

std::size_t memory_budget() {
    if (const std::optional<std::string_view> env = env_setting("DUNMO_MEMORY_BUDGET")) {
        if (const std::optional<std::size_t> v = parse_memory_size(*env)) return *v;
        refuse_env_setting("DUNMO_MEMORY_BUDGET", *env,
                           "a byte count below 2^64 (digits, then optionally K, M or G)");
    }
    // Without MemAvailable this assumes 1 GiB; e.g. 16 GiB available under a 2 GiB cgroup limit
    // gives a 512 MiB budget.
    std::size_t avail = system_available().value_or(std::size_t{1} << 30);
    if (const std::optional<std::size_t> lim = cgroup_limit()) avail = std::min(avail, *lim);
    return avail / 4;
}

}  // namespace dunmo::design
