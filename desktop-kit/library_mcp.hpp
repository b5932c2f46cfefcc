// The shared media library offered to an assistant as nine tools, the same in
// every application of the kit: their descriptions and schemas, how their
// arguments are read, the JSON that describes an item, and the tools
// themselves over the library's store and edits.
//
// Threads: every function reads the library folder at the moment it runs and
// keeps nothing; the assistant server calls them on its one thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-kit/library.hpp"
#include "desktop-kit/mcp.hpp"

namespace desktop_kit::library::mcp {

// The nine tools, in catalogue order; the tool list and the dispatch both
// read it.
std::span<const desktop_kit::mcp::Tool> catalogue();

// Runs the library tool of that name; none when the name is no library tool.
std::optional<desktop_kit::mcp::Outcome> call(std::string_view name, const nlohmann::json& arguments);

// How the tools describe an item, and the full item of get_media.
nlohmann::json brief(const Item& item);
desktop_kit::mcp::Outcome get(const nlohmann::json& arguments);

// The argument rules every tool of the kit and the applications shares.
using desktop_kit::mcp::required;
using desktop_kit::mcp::text;
using desktop_kit::mcp::texts;
// A kind by its name in any ASCII letter case.
std::expected<Kind, std::string> kind_of(std::string_view text);

// A failed library operation as the assistant reads it.
std::string io(const runtime::Error& error);

}  // namespace desktop_kit::library::mcp
