#pragma once
// What every reader of the kernel's counter files shares: reading a file into
// a buffer that is kept between runs, and cutting its text into lines and
// numbers without copying it.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The largest counter file read: far beyond the mount table of a busy
// container host, and a bound on what a runaway file can cost.
inline constexpr size_t kMaxProcFileBytes = 64 << 20;

// This thread's read buffer. Collection runs on threads kept for the
// process's life, so after the first run a read allocates nothing. Only one
// file's text is held at a time: parse it before reading the next.
std::string& procBuffer();

// Releases the buffer's memory when one odd read (a huge mount table) grew it
// far beyond what the other files need, so it is not kept for ever.
void trimProcBuffer();

// Reads `path` whole into `buffer` (replacing its contents, keeping its
// capacity). Only a regular file is read; it is opened without blocking, so a
// FIFO put in its place cannot hang a run. `missing`, when given, is set when
// the file does not exist, for callers that treat that as "nothing to report".
// A file of the process file system stays open on this thread (a few at
// most) and is read again from its start next time.
Status readProcFile(const std::string& path, std::string& buffer, bool* missing = nullptr);

// Whether a mount table this thread read with readProcFile may read
// differently now. The kernel marks every change of a mount namespace on the
// open files of its table (POLLPRI, seen once per change), so a table kept
// open answers without being made and read again; any other file answers
// true. Once it has answered true, read the table before asking again.
bool mountTableMayHaveChanged(const std::string& path);

// The next line of `rest` without its newline; `rest` moves past it.
inline std::string_view nextLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// The next word of `rest` (separated by spaces or tabs); empty at the end.
inline std::string_view nextWord(std::string_view& rest) {
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  size_t end = rest.find_first_of(" \t", start);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

// A whole word as an unsigned decimal count; false for anything else,
// including a count beyond 2^64 - 1.
inline bool parseCount(std::string_view word, std::uint64_t& out) {
  if (word.empty()) return false;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && ptr == word.data() + word.size();
}

}  // namespace platform
