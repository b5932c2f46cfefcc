/*
 * Replaces the running program with a downloaded release. `installable` tells whether an offer can
 * be installed here; `install` finds the program's place again and has `install_for` download the
 * archive with curl, compare its digest, unpack it with tar, stage the new program beside the old
 * one and start a shell script for the swap. That script waits for this process to end, so a
 * successful install has to be followed by `quit_for_swap`. The version left in the record file is
 * what lets `last_failure`, in a later run, recognise a swap that did not happen.
 */
#include "desktop-kit/self_update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/browser.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/sha256.hpp"
#include "runtime/text.hpp"
#include "runtime/user_dirs.hpp"
#include "runtime/writer.hpp"

namespace desktop_kit::self_update {

namespace fs = std::filesystem;
using runtime::process::Command;
using runtime::process::Stdio;

namespace {

// Waits while the application still runs (at most 300 polls of 0.2 s), then
// swaps in any case; a failed move leaves the old program and says why in the
// record, and the program, new or old, starts again.
constexpr std::string_view kSwapScript = R"(
pid=$1 staged=$2 exe=$3 dir=$4 record=$5
i=0
while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.2; i=$((i+1)); done
if ! mv -f "$staged" "$exe"; then
  rm -f "$staged"
  echo "the new version couldn't take the old one's place" >> "$record"
fi
rm -rf "$dir"
exec "$exe"
)";

// Also the pace of the download's progress reports, one after each wait that ends with curl still
// running.
constexpr auto kPollEvery = std::chrono::milliseconds(200);

std::string os_text(int err) { return runtime::Error::from_errno(err).message(); }

// For clean-up on paths whose outcome is already decided. A symbolic link is removed itself, not
// what it points at.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A file descriptor closed with the value.
class Fd {
 public:
  // Takes ownership of `fd`; a negative value from a failed `open` is accepted and never closed.
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, the second time perhaps a descriptor opened since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes it now, for the error a close can report.
  int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

// Reads up to `size` bytes; fewer only at the end of the file.
runtime::Result<size_t> read_some(int fd, void* into, size_t size) {
  // One `read` may return less than asked before the end of the file, so the loop goes on until
  // the buffer is full or `read` gives 0. A signal's interruption is retried, not reported.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(into) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::fail_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Copies from the current position of `from` to its end. 150,000 bytes pass as 65,536, 65,536 and
// 18,928; the next read gives 0 and ends the loop.
runtime::Result<void> copy_all(int from, int to) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto got = read_some(from, buffer.data(), buffer.size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return {};
    size_t written = 0;
    // `write` may take only a part; the rest is offered again from where it stopped.
    while (written < *got) {
      const ssize_t n = ::write(to, buffer.data() + written, *got - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return runtime::fail_errno(errno);
      }
      written += static_cast<size_t>(n);
    }
  }
}

enum class ProgramKind { NotElf, OtherMachine, Fits };

// Only a 64-bit little-endian x86-64 executable (a position-independent one is
// of the shared-object type) can take the running program's place: anything
// else would leave the user with a program that cannot start.
ProgramKind kind_of(const unsigned char* header, size_t size) {
  if (size < SELFMAG || std::memcmp(header, ELFMAG, SELFMAG) != 0) return ProgramKind::NotElf;
  // The magic is there but the header is cut short, so the machine can't be read from it.
  if (size < sizeof(Elf64_Ehdr)) return ProgramKind::OtherMachine;
  Elf64_Ehdr ehdr;
  // Copied out because a byte buffer need not be aligned for the struct.
  std::memcpy(&ehdr, header, sizeof ehdr);
  // Class and byte order come first: the two-byte fields tested below mean what they say only in
  // this layout and order.
  if (ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_ident[EI_DATA] != ELFDATA2LSB) return ProgramKind::OtherMachine;
  if (ehdr.e_machine != EM_X86_64 || (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN)) {
    return ProgramKind::OtherMachine;
  }
  return ProgramKind::Fits;
}

// Asks the open descriptor, so the answer is about the file just created even if its name changes
// hands.
std::optional<uid_t> owner_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_uid;
}

fs::path temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
}

// Deletes the work folder unless the install got as far as handing it to the
// script.
struct WorkFolder {
  // Stays empty until the folder has been made, so an early return removes nothing.
  fs::path path;
  bool keep = false;
  ~WorkFolder() {
    if (path.empty() || keep) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::unexpected<runtime::Error> failure(std::string message) { return runtime::fail(std::move(message)); }

// The curl run of the download, reporting the file's size as it grows.
runtime::Result<void> download(const std::string& url, const fs::path& file, const app::App& identity,
                               const Progress& progress) {
  // `--fail` turns an HTTP error into a failing exit instead of saving the error page as the
  // archive. The two `--proto` options hold the first request and its redirects to https.
  // `--silent` with `--show-error` keeps the meter out of stderr, which is read only after curl
  // has ended.
  auto started = Command("curl")
                     .args({"--fail", "--silent", "--show-error", "--location", "--proto", "=https", "--proto-redir",
                            "=https", "--retry", "2", "--connect-timeout", "15", "--user-agent"})
                     .arg(fmt::format("{}/{} (update)", identity.id, identity.version))
                     .args({"--output", file.string(), "--url", url})
                     .in(Stdio::Null)
                     .out(Stdio::Null)
                     .err(Stdio::Pipe)
                     .spawn();
  if (!started) return failure(fmt::format("couldn't start curl: {}", started.error().message()));
  auto stderr_pipe = started->take_stderr();
  std::optional<runtime::process::ExitStatus> status;
  while (!status) {
    auto waited = started->wait_for(kPollEvery);
    if (!waited) return failure(waited.error().message());
    status = *waited;
    if (status) break;
    struct stat st {};
    // Until curl creates the file there is nothing to measure, which counts as 0 bytes.
    const std::uint64_t size = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (progress) progress(Downloading{size});
  }
  if (status->success()) return {};
  std::string said;
  if (stderr_pipe) {
    if (auto text = stderr_pipe->read_to_end()) said = runtime::text::lossy_utf8(*text);
  }
  // Curl's own prefix is dropped below: "curl: (6) Could not resolve host" leaves "(6) Could not
  // resolve host" for the message.
  std::string_view message = runtime::text::trim(said);
  while (message.starts_with("curl: ")) message.remove_prefix(6);
  if (message.empty()) return failure("the download failed");
  return failure(fmt::format("the download failed ({})", message));
}

}  // namespace

// In the program's own folder, so that the script's `mv` is a rename within one file system and
// not a copy that could stop halfway. "/opt/kit/viewer" is staged as "/opt/kit/.viewer.update".
fs::path Target::staged() const { return program.parent_path() / fmt::format(".{}.update", program.filename().string()); }

// Finds the program in the unpacked tree by the running program's file name, checks its header and
// copies it to the staged name. A failed copy takes its partial file with it.
runtime::Result<fs::path> Target::prepare(const fs::path& unpacked) const {
  const std::string name = program.filename().string();
  if (name.empty()) return failure("the program has no name");
  // Depth 2 reaches the folder itself and two levels below, so "viewer-2.1/bin/viewer" is found.
  const auto found = find_file(unpacked, name, 2);
  if (!found) return failure(fmt::format("the download holds no {}", name));

  // The file checked is the file copied: one descriptor for both.
  Fd source(::open(found->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.ok()) return failure(fmt::format("couldn't read the new version: {}", os_text(errno)));
  std::array<unsigned char, sizeof(Elf64_Ehdr)> header{};
  auto got = read_some(source.get(), header.data(), header.size());
  if (!got) return failure(fmt::format("couldn't read the new version: {}", got.error().message()));
  // Decided before anything is written beside the running program, so an unsuitable archive leaves
  // that folder untouched.
  switch (kind_of(header.data(), *got)) {
    case ProgramKind::NotElf:
      return failure("the download holds no Linux program");
    case ProgramKind::OtherMachine:
      return failure("the download holds no 64-bit x86-64 Linux program");
    case ProgramKind::Fits:
      break;
  }

  if (program.parent_path().empty()) return failure("the program has no folder");
  const fs::path staged_path = staged();
  // Takes the reason as finished text: callers convert `errno` before the removal here can
  // overwrite it.
  const auto copy_failed = [&](const std::string& why) {
    remove_quietly(staged_path);
    return failure(fmt::format("couldn't copy the new version ({})", why));
  };
  // A fresh file, so that nothing left under the name (a link included) is
  // written through.
  remove_quietly(staged_path);
  // `O_EXCL` makes the open fail if the name has reappeared since the removal. Mode 0700 keeps the
  // half-written program to its owner.
  Fd out(::open(staged_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.ok()) return copy_failed(os_text(errno));
  // Reading the header moved the position; without the rewind the copy would lack its first 64
  // bytes.
  if (::lseek(source.get(), 0, SEEK_SET) != 0) return copy_failed(os_text(errno));
  if (auto copied = copy_all(source.get(), out.get()); !copied) return copy_failed(copied.error().message());
  // Unlike the mode given to `open`, this one is not reduced by the umask.
  if (::fchmod(out.get(), 0755) != 0) return copy_failed(os_text(errno));
  // Some file systems report a failed write only at the close, so this result decides whether the
  // copy is whole.
  if (const int err = out.close(); err != 0) return copy_failed(os_text(err));
  return staged_path;
}

// "dl/viewer-2.1.tar.gz?x=1" gives "viewer-2.1.tar.gz". An empty last part, as after "dl/", or one
// starting with a dot, such as "..", gives "update", so the result is always a plain name that can
// be joined to a folder.
std::string file_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name.front() == '.' || name.find_first_of(":\\") != std::string_view::npos) return "update";
  return std::string(name);
}

// Works byte by byte: "1.2..3/4" becomes "1.2._3_4", and a character of several UTF-8 bytes
// becomes as many "_". The result is never empty.
std::string safe_version(std::string_view version) {
  std::string out;
  for (const char c : version) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '+' || c == '_';
    // A second dot in a row would make "..": it becomes "_" like any other
    // character that has no place in a file name.
    out += plain && !(c == '.' && !out.empty() && out.back() == '.') ? c : '_';
  }
  return out.empty() ? "_" : out;
}

bool installable(const update_check::UpdateInfo& offer) {
  if (offer.sha256.empty() || !offer.trusted) return false;
  if (!browser::is_web_url(offer.url)) return false;
  if (!runtime::text::ascii_lower(offer.url).starts_with("https://")) return false;
  // Last, because it touches the disk: `target` makes and removes a probe file.
  return target(offer.url).has_value();
}

// The kernel's link to the running program, which `target_for` resolves to the real path.
std::optional<Target> target(std::string_view url) { return target_for(url, "/proc/self/exe"); }

// Gives a target only for a tar archive and a program that this user could replace without
// changing its owner. The trial is real: a file is created in the program's folder, since the
// later staging and rename need just that permission.
std::optional<Target> target_for(std::string_view url, const fs::path& program) {
  const std::string name = runtime::text::ascii_lower(file_name(url));
  if (!name.ends_with(".tar.gz") && !name.ends_with(".tgz")) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  const fs::path folder = canonical.parent_path();
  if (folder.empty()) return std::nullopt;
  // Any entry of this name, even a dangling link, rules the folder out, as the status is taken
  // without following links.
  if (fs::symlink_status(folder / ".fingerprint", ec).type() != fs::file_type::not_found) return std::nullopt;
  // A missing entry may itself be reported through `ec`, so that code is let pass; any other means
  // the folder couldn't be examined.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;

  // The process id keeps two running copies from colliding on one probe.
  const fs::path probe = folder / fmt::format(".update-probe-{}", ::getpid());
  std::optional<uid_t> probe_owner;
  {
    // Made new or not at all: a file of that name is someone else's, and is
    // neither emptied nor removed.
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.ok()) return std::nullopt;
    probe_owner = owner_of_fd(fd.get());
  }
  // Removed before the owner is judged, so no later return leaves the probe behind.
  remove_quietly(probe);
  if (!probe_owner) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  // A program owned by user 0 in a folder that user 1000 may write to is refused: the probe
  // belongs to 1000, and so would the swapped-in program.
  if (st.st_uid != *probe_owner) return std::nullopt;
  return Target{canonical};
}

runtime::Result<void> install(const update_check::UpdateInfo& offer, const Progress& progress) {
  // Looked up afresh, since the folder may have changed after the offer was judged installable.
  const auto found = target(offer.url);
  if (!found) return failure("this copy can't update itself");
  return install_for(offer, *found, ::getpid(), progress);
}

// Runs the whole install and blocks until the script is started. Each failure before that leaves
// the running program in place, and `work` deletes the temporary files on the way out.
// `waited_for` is the process whose end the script awaits.
runtime::Result<void> install_for(const update_check::UpdateInfo& offer, const Target& target, pid_t waited_for,
                                  const Progress& progress) {
  // The digest is only as good as the connection that brought it.
  if (!offer.trusted) return failure("this update wasn't offered over a secure connection");
  const app::App* identity = app::app();
  if (!identity) return failure("the app isn't named");

  // A folder of this user alone with a name nobody can guess: in a shared
  // temporary folder, another user could otherwise make it first and swap the
  // archive between its check and its unpacking.
  const fs::path parent = temporary_folder();
  // `mkdtemp` overwrites the six X in place, hence a string of its own. Identity "viewer" and
  // version "2.1" give "viewer-update-2.1-XXXXXX".
  std::string pattern =
      (parent / fmt::format("{}-update-{}-XXXXXX", identity->id, safe_version(offer.version))).string();
  std::error_code ec;
  // The error is not looked at: if the parent is still missing, `mkdtemp` fails and reports it.
  fs::create_directories(parent, ec);
  WorkFolder work;
  if (::mkdtemp(pattern.data()) == nullptr) {
    return failure(fmt::format("couldn't make {}: {}", pattern, os_text(errno)));
  }
  // Set only now, so that `work` never deletes a folder that was not made here.
  work.path = pattern;

  if (progress) progress(Downloading{0});
  const fs::path archive = work.path / file_name(offer.url);
  if (auto fetched = download(offer.url, archive, *identity, progress); !fetched) return fetched;

  // Hashed and unpacked through one descriptor: what tar reads is what passed
  // the digest, whatever happens to the name meanwhile.
  Fd file(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.ok()) return failure(fmt::format("couldn't read the download: {}", os_text(errno)));
  if (progress) progress(Checking{});
  auto digest = runtime::sha256::of_fd(file.get());
  if (!digest) return failure(fmt::format("couldn't read the download: {}", digest.error().message()));
  // The comparison must stay ahead of tar, so that an archive with another digest is never
  // unpacked.
  if (!runtime::sha256::matches(offer.sha256, *digest)) return failure("the download doesn't match the published digest");

  const fs::path unpacked = work.path / "unpacked";
  if (::mkdir(unpacked.c_str(), 0700) != 0 && errno != EEXIST) return failure(os_text(errno));
  // Tar starts reading at the descriptor's current position, which hashing has moved.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return failure(os_text(errno));
  auto tar = Command("tar").args({"-xzf", "-", "-C", unpacked.string()}).in_from(file.get()).output();
  if (!tar) return failure(fmt::format("couldn't unpack the download ({})", tar.error().message()));
  if (!tar->status.success()) {
    const std::string said(runtime::text::trim(runtime::text::lossy_utf8(tar->err)));
    return failure(fmt::format("couldn't unpack the download ({})", said.empty() ? tar->status.text() : said));
  }
  remove_quietly(archive);

  auto staged = target.prepare(unpacked);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (progress) progress(Installing{});

  // The record says which version was meant to start next; the script adds
  // why when the swap fails.
  fs::path record = work.path / "result";
  bool record_written = false;
  if (const auto file_path = record_file()) {
    std::error_code made;
    fs::create_directories(file_path->parent_path(), made);
    // The version is the first line; the script appends its reason as the second, the layout
    // `failure_in` expects.
    if (!made && runtime::fs::write_file(*file_path, fmt::format("{}\n", offer.version))) {
      record = *file_path;
      record_written = true;
    }
  }

  // "sh" fills `$0`, and the rest become `$1` to `$5` in the order the script names them. As
  // parameters, paths with spaces or quotes are never parsed as script text. The streams are null
  // because the script outlives this process.
  auto script = Command("/bin/sh")
                    .args({"-c", kSwapScript, "sh"})
                    .arg(std::to_string(waited_for))
                    .args({staged->string(), target.program.string(), work.path.string(), record.string()})
                    .in(Stdio::Null)
                    .out(Stdio::Null)
                    .err(Stdio::Null)
                    .own_group()
                    .spawn();
  if (!script) {
    // No swap will come, so the staged program goes, and the record too: left behind, it would
    // make the next start report an unfinished update.
    remove_quietly(*staged);
    if (record_written) remove_quietly(record);
    return failure(fmt::format("couldn't start the install ({})", script.error().message()));
  }
  // From here the folder belongs to the script, which removes it after the swap.
  work.keep = true;
  return {};
}

// Never returns. `_exit` skips static destructors and `atexit` handlers, so whatever must last has
// to be finished in the hook or by the writer's wait. Both should end well within the script's
// limit: 300 polls of 0.2 s, about 60 s, after which it swaps even while this process runs.
void quit_for_swap() {
  const app::App* identity = app::app();
  if (identity && identity->shutdown) identity->shutdown();
  // What the kit's views gave the document writer (the "Install & restart"
  // press's event among them) is written before the process ends, whatever
  // the hook waited for.
  runtime::writer::documents().wait();
  ::_exit(0);
}

// One record per application id; none before the identity is known or without a data folder.
std::optional<fs::path> record_file() {
  const app::App* identity = app::app();
  if (!identity) return std::nullopt;
  auto data = runtime::user_dirs::base(runtime::user_dirs::Base::Data);
  if (!data) return std::nullopt;
  return *data / "lunderby" / "updates" / fmt::format("{}.txt", identity->id);
}

std::optional<std::string> last_failure() {
  const auto path = record_file();
  if (!path) return std::nullopt;
  auto text = runtime::fs::read_file(*path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  // Removed as soon as it is read, whatever it says, so a failure is told once and a record of
  // success doesn't linger.
  remove_quietly(*path);
  const app::App* identity = app::app();
  if (!identity) return std::nullopt;
  return failure_in(runtime::text::lossy_utf8(*text), identity->version);
}

// Judges by the version now running. For a record starting with "2.1", a running 2.1 means the
// swap worked and gives none; a running 2.0 gives the script's reason from the second line, or a
// general sentence when there is only the version.
std::optional<std::string> failure_in(std::string_view record, std::string_view running) {
  const std::string text = runtime::text::lossy_utf8(record);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a final newline `end` is `npos`, and `substr` then takes all that remains. Blank
    // lines are dropped, so they can't shift the reason out of second place.
    const std::string_view line = runtime::text::trim(rest.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return std::nullopt;
  if (!update_check::is_newer(lines[0], running)) return std::nullopt;
  if (lines.size() > 1) return lines[1];
  return std::string("the update didn't finish after the app quit");
}

// Looks through a whole level before going deeper, so a match near the top wins over one in a
// subfolder; among subfolders, the order is the file system's.
std::optional<fs::path> find_file(const fs::path& folder, std::string_view name, int depth) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // An error ends the listing quietly, and the entries gathered so far are still searched.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (entries.empty()) return std::nullopt;
  for (const auto& entry : entries) {
    std::error_code type_ec;
    // The type is taken without following links, so a link with the right name is passed over;
    // `prepare` opens the result with `O_NOFOLLOW` to the same end.
    if (entry.path().filename() == name && entry.symlink_status(type_ec).type() == fs::file_type::regular) {
      return entry.path();
    }
  }
  if (depth <= 0) return std::nullopt;
  for (const auto& entry : entries) {
    std::error_code type_ec;
    // Linked folders are not entered, which keeps the search inside the unpacked tree.
    if (entry.symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (auto found = find_file(entry.path(), name, depth - 1)) return found;
  }
  return std::nullopt;
}

runtime::Result<std::string> sha256(const fs::path& file) { return runtime::sha256::of_file(file); }

}  // namespace desktop_kit::self_update
