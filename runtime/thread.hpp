// Named threads. Linux keeps at most 15 bytes of a thread's name; a longer
// name is cut (at a character boundary) instead of failing the start, so a
// descriptive name can never stop a worker from running.
// Every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/error.hpp"

namespace runtime::thread {

// The longest name the kernel keeps, in bytes.
inline constexpr std::size_t kMaxNameBytes = 15;

// `name` cut to what the kernel keeps: at most 15 bytes, never in the middle of
// a UTF-8 sequence, and ending before any NUL byte.
std::string kernel_name(std::string_view name);

// The processors this process may run on (at least 1): what a machine, a
// container or `taskset` leaves it, where std::thread::hardware_concurrency
// counts every processor the machine has. The work that spreads itself over
// threads asks this, so that on one core it does not pay for threads it
// cannot run side by side.
unsigned cores();

// Starts `body` on a new thread named `name`. Fails only when the system
// cannot make a thread ("Could not start thread {}: {}").
Result<std::thread> spawn(std::string_view name, std::move_only_function<void()> body);

// spawn, then detach: the thread runs to its end on its own.
Result<void> spawn_detached(std::string_view name, std::move_only_function<void()> body);

// How far `run_in_background` lowers a thread: at nice 10 a thread that
// shares a processor with one at nice 0 gets about a tenth of it.
inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread's priority to `kBackgroundNice` (a thread already
// lower stays where it is), so that the interface thread and the web view's
// processes go first where they want the same processor; the threads it starts
// from then on inherit it. Work that can wait (the analysis of a folder's
// recordings) calls it. A lowered thread cannot take its priority back
// without privileges. Fails only when the system refuses ("Could not lower
// the priority of this thread: {}").
Result<void> run_in_background();

// The calling thread's nice value (-20 to 19).
int current_nice();

// Names the calling thread.
void set_current_name(std::string_view name);

// The calling thread's name as the kernel keeps it.
std::string current_name();

}  // namespace runtime::thread
