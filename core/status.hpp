// A recording's progress status and the names the cutlist stores it by.
// Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmorin_core {

enum class Status : std::uint8_t { Todo = 0, InProgress = 1, Done = 2, Flagged = 3, Exported = 4 };

// The name the cutlist stores: "Todo", "InProgress", "Done", "Flagged",
// "Exported"; empty past the last value.
std::string_view status_name(Status status);

}  // namespace velmorin_core
