// The one application stylesheet: the palette (dark by default, light under
// the body class "light"), the kit's colour variables set from it, the page's
// base rules and the rules of every class the application's views use. It is
// `app/views/style.css`, carried in the program byte for byte (cmake/embed.cmake).
//
// Threads: any thread (a constant text).
#pragma once

#include <string_view>

namespace velmorin::views::style {

std::string_view stylesheet();

}  // namespace velmorin::views::style
