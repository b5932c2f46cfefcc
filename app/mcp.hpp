// The application's side of the assistant server: its record (name, version,
// what it tells the assistant), its tool list and the handler that runs its
// tool calls.
//
// Threads: everything runs on the assistant server's thread, one call at a time.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop-kit/mcp.hpp"

namespace velmorin::mcp {

// What the server tells the assistant about this application's tools.
extern const std::string_view kInstructions;

// The record `velmorin mcp` serves with, the library's tools offered too.
const desktop_kit::mcp::Server& server();

// The application's tool descriptions, a JSON array.
nlohmann::json tools();

// Runs the application tool of that name; "no tool {}" for any other name.
desktop_kit::mcp::Outcome call(std::string_view name, const nlohmann::json& arguments);

}  // namespace velmorin::mcp
