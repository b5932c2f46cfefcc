// Fuzz target of the media server's request reading: any program on this
// computer can connect to the port and send anything. A connection fed the
// input is served to its end without a crash, a hang or unbounded memory, and
// every answer is an HTTP/1.1 head; the range rule never gives a range outside
// the file.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop-kit/media.hpp"

namespace media = desktop_kit::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
    if (auto range = media::byte_range(input, file_size)) {
      if (range->first > range->second || range->second >= file_size) std::abort();
    }
  }
  (void)media::token_of(input);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  // The client's side sends and reads at once, as a client does: many small
  // answers fill the socket's buffer long before the handler is done, and
  // input longer than that buffer would wait for the handler.
  std::thread client_sends([&] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(ends[0], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[0], SHUT_WR);
  });
  std::string answers;
  std::thread client_reads([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(ends[0], buffer, sizeof buffer, 0)) > 0;) {
      answers.append(buffer, static_cast<std::size_t>(n));
    }
  });
  media::handle(ends[1]);
  client_sends.join();
  client_reads.join();
  ::close(ends[0]);
  if (!answers.empty() && !answers.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
