/*
 * Names, starts and deprioritises threads through pthreads, Linux nice values and std::thread.
 * Names given to spawn or set_current_name are first cut by kernel_name, because
 * pthread_setname_np rejects longer ones. A thread that cannot be started, or a priority that
 * cannot be lowered, comes back as a failed Result.
 */
#include "runtime/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace runtime::thread {

std::string kernel_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMaxNameBytes) return std::string(name);
  // `name[end]` is the first byte dropped. With 14 ASCII letters and a two-byte one, it is a
  // continuation byte, so `end` moves to 14 and the last letter goes whole.
  std::size_t end = kMaxNameBytes;
  // Back up over continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

unsigned cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// Linux keeps a nice value per thread, named by its thread id under
// PRIO_PROCESS; errno tells a nice of -1 from a failure.
int current_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
}

Result<void> run_in_background() {
  if (current_nice() >= kBackgroundNice) return {};
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice) != 0) {
    return fail(Error::from_errno(errno).context("Could not lower the priority of this thread"));
  }
  return {};
}

void set_current_name(std::string_view name) {
  const std::string kept = kernel_name(name);
  pthread_setname_np(pthread_self(), kept.c_str());
}

std::string current_name() {
  char buf[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

Result<std::thread> spawn(std::string_view name, std::move_only_function<void()> body) {
  std::string kept = kernel_name(name);
  try {
    return std::thread([kept = std::move(kept), body = std::move(body)]() mutable {
      // Set from inside the new thread, before `body` runs, so that `body` already sees its name.
      if (!kept.empty()) pthread_setname_np(pthread_self(), kept.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return fail(Error::from_code(e.code()).context(fmt::format("Could not start thread {}", name)));
  }
}

Result<void> spawn_detached(std::string_view name, std::move_only_function<void()> body) {
  auto started = spawn(name, std::move(body));
  if (!started) return std::unexpected(std::move(started.error()));
  // A std::thread destroyed while still joinable would end the process.
  started->detach();
  return {};
}

}  // namespace runtime::thread
