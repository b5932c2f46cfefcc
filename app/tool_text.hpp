// The text that the external programs and their download servers send back,
// read a line or a header at a time: yt-dlp's marker, progress and error lines,
// FFmpeg's progress lines and the last line of its error output, the checksum
// lists published beside the programs' downloads, and an answer's announced
// length and redirect location. None of it is trusted; these are pure
// functions over text, which start no program and make no request, so that
// they can be fuzzed on their own. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmorin::tool_text {

// The markers yt-dlp is told to put before its progress lines and before the
// name of the file it saved.
inline constexpr std::string_view kYtDlpProgressMarker = "VELMORIN-PROGRESS";
inline constexpr std::string_view kYtDlpFileMarker = "VELMORIN-FILE";

// yt-dlp's progress line, "VELMORIN-PROGRESS {status} {downloaded bytes}
// {total bytes} {estimated total bytes}" ("NA" where it knows none).
struct YtDlpProgress {
  bool finished = false;          // the download is complete; converting follows
  std::optional<float> fraction;  // of the download, when the byte counts tell
  friend bool operator==(const YtDlpProgress&, const YtDlpProgress&) = default;
};
// None for any other line.
std::optional<YtDlpProgress> yt_dlp_progress(std::string_view line);
// The file named on yt-dlp's "VELMORIN-FILE {path}" line, trimmed.
std::optional<std::string> yt_dlp_saved_file(std::string_view line);
// The message of one of yt-dlp's "ERROR:" lines, trimmed.
std::optional<std::string> yt_dlp_error(std::string_view line);

// The time FFmpeg has written, in microseconds, from its progress line
// "out_time_us={n}".
std::optional<long long> ffmpeg_out_time_us(std::string_view line);
// The last line of FFmpeg's error output (trimmed as a whole); empty when it
// printed none.
std::string_view ffmpeg_last_error(std::string_view errors);

// The first white-space separated word of exactly 64 hexadecimal digits,
// lower-cased.
std::optional<std::string> find_sha256(std::string_view text);
// The checksum that a list of "{checksum}  {file name}" lines (the format of
// sha256sum) gives for `name`.
std::optional<std::string> listed_checksum(std::string_view list, std::string_view name);

// An answer's announced length: decimal digits only, a leading "+" allowed, at
// most 19 of them.
std::optional<unsigned long long> content_length(std::string_view value);
// The name and value of a header line "Name: value", each trimmed of spaces and
// tabs; none for a line without a colon.
std::optional<std::pair<std::string, std::string>> header_field(std::string_view line);
// The lower-cased scheme of a URL ("https"); empty when it has none.
std::string scheme_of(std::string_view url);
// Where an answer to `from` that redirects to `location` leads: a location
// starting with "/" keeps the scheme and host of `from`. None for an empty
// location, one that is not printable ASCII, or one that leads to another
// scheme than that of `from`.
std::optional<std::string> redirect_target(std::string_view from, std::string_view location);

}  // namespace velmorin::tool_text
