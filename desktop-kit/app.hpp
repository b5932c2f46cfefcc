// The identity of the application the kit runs in, handed over once at start:
// who it is (for User-Agents, file names and what the kit's windows show) and
// the hook through which the kit makes its web requests.
//
// Threads: `init` and `app` may be called from any thread; the identity is set
// once, the first record given wins, and reading it never blocks.
#pragma once

#include <functional>
#include <string>

#include "desktop-kit/http.hpp"

namespace desktop_kit::app {

struct App {
  std::string id;       // "velmorin": User-Agents, web paths, file names
  std::string name;     // "Velmorin": what the kit's windows show
  std::string version;  // "0.1.67"
  std::string folder;   // the application's own data folder name, "corvanel"
  http::Hook http;      // performs every kit web request
  // Ends the application's own work before the self-update ends the process
  // for the program to be swapped: writes what is waiting to be saved and
  // cancels running jobs. Called once, on the UI thread; may be empty.
  std::function<void()> shutdown;
};

// Stores `identity` unless one is stored already, in which case the first
// stays and this call does nothing.
void init(App identity);

// The stored identity; none before `init`. Valid for the rest of the process.
const App* app();

}  // namespace desktop_kit::app
