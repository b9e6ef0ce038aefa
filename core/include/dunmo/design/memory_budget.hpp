// The memory a design read from files may hold in copies of its data (columns kept for
// repeated use, row blocks of a streamed pass): the environment's DUNMO_MEMORY_BUDGET when
// set and not empty (bytes, with an optional K, M or G suffix; anything else is a ValueError),
// else a quarter of the memory available to the process (the smaller of the system's available
// memory and its memory cgroup's limit).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace dunmo::design {

std::size_t memory_budget();

// The byte count of a DUNMO_MEMORY_BUDGET text; nothing for a malformed one.
std::optional<std::size_t> parse_memory_size(std::string_view text);

}  // namespace dunmo::design
