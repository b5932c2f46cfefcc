// A recording's progress status and the names the cutlist stores it by.
// Pure values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmorin_core {

enum class Status : std::uint8_t { Todo = 0, InProgress = 1, Done = 2, Flagged = 3, Exported = 4 };

// The names in the order of the values: "Todo", "InProgress", "Done", "Flagged", "Exported".
inline constexpr std::array<std::string_view, 5> kStatusNames = {"Todo", "InProgress", "Done", "Flagged", "Exported"};

std::string_view status_name(Status status);

}  // namespace velmorin_core
