// The address of the maker's contact page for this application, for the kit
// header's "Feedback" link.
//
// Threads: any thread.
#pragma once

#include <string>

namespace desktop_kit::feedback {

// The contact page with "?service=tools", then "&app=" (the display name, each
// space as "%20") and "&v=" (the version) once the application identity is set.
std::string contact_url();

}  // namespace desktop_kit::feedback
