// How a line of /proc/PID/maps names a System V shared-memory segment,
// stated once for the library (which decides from it whom to signal) and
// the tools (which look for the processes attached to the segment).
//
// The kernel writes every mapping as
//   start-end perms offset major:minor inode<spaces>path
// with single spaces between the first five fields and blanks padding the
// path out to a column. A System V segment's path is "/SYSV" and its key in
// eight lower-case hex digits, followed by " (deleted)" once it is marked
// for removal; its inode column is the shm id.
//
// Header-only, no OS calls, no state, no allocation, nothing that can throw:
// the library is built without exceptions and links libc only.
#ifndef SPLINK_PROTOCOL_MAPS_LINE_H
#define SPLINK_PROTOCOL_MAPS_LINE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace splink::protocol {

// What a System V line names; `is_sysv` false for any other line.
struct SysvMapping {
  bool is_sysv = false;
  std::uint32_t key = 0;
  int shm_id = -1;
};

namespace maps_detail {

// A read position in one line; every step checks the end first.
struct Cursor {
  const char* at;
  const char* end;

  constexpr bool done() const { return at == end; }
  constexpr bool take(char c) {
    if (done() || *at != c) return false;
    ++at;
    return true;
  }
};

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One or more hex digits of either case: the leading fields are skipped,
// not read, so their case does not matter.
constexpr bool skip_hex(Cursor& in) {
  const char* start = in.at;
  while (!in.done() && hex_digit(*in.at) >= 0) ++in.at;
  return in.at != start;
}

constexpr bool skip_perms(Cursor& in) {
  for (int i = 0; i < 4; ++i) {
    if (in.done() || *in.at == ' ') return false;
    ++in.at;
  }
  return true;
}

// "start-end perms offset major:minor " as the kernel writes them.
constexpr bool skip_leading_fields(Cursor& in) {
  return skip_hex(in) && in.take('-') && skip_hex(in) && in.take(' ') && skip_perms(in) &&
         in.take(' ') && skip_hex(in) && in.take(' ') && skip_hex(in) && in.take(':') &&
         skip_hex(in) && in.take(' ');
}

// The inode column as a shm id: decimal digits only, no sign, at most
// INT32_MAX (shmget's ids are ints; anything larger names no segment).
constexpr bool read_shm_id(Cursor& in, int& shm_id) {
  constexpr std::int64_t kMaxId = 0x7fffffff;
  std::int64_t value = 0;
  const char* start = in.at;
  for (; !in.done() && *in.at >= '0' && *in.at <= '9'; ++in.at) {
    value = value * 10 + (*in.at - '0');
    if (value > kMaxId) return false;
  }
  if (in.at == start) return false;
  shm_id = static_cast<int>(value);
  return true;
}

// "/SYSV" and exactly eight lower-case hex digits, as the kernel names it.
constexpr bool read_sysv_key(Cursor& in, std::uint32_t& key) {
  for (char c : std::string_view("/SYSV"))
    if (!in.take(c)) return false;
  std::uint32_t value = 0;
  for (int i = 0; i < 8; ++i, ++in.at) {
    if (in.done()) return false;
    int digit = hex_digit(*in.at);
    if (digit < 0 || (*in.at >= 'A' && *in.at <= 'F')) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  key = value;
  return true;
}

// Nothing after the name, or exactly " (deleted)".
constexpr bool at_path_end(const Cursor& in) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::size_t rest = static_cast<std::size_t>(in.end - in.at);
  if (rest == 0) return true;
  if (rest != kDeleted.size()) return false;
  for (std::size_t i = 0; i < rest; ++i)
    if (in.at[i] != kDeleted[i]) return false;
  return true;
}

}  // namespace maps_detail

// The key and shm id a maps line (without its newline) names, if it is a
// System V mapping; anything else, malformed or not, is no mapping.
constexpr SysvMapping parse_sysv_mapping(const char* line, std::size_t length) {
  maps_detail::Cursor in{line, line + length};
  SysvMapping mapping;
  if (!maps_detail::skip_leading_fields(in) || !maps_detail::read_shm_id(in, mapping.shm_id))
    return {};
  // The kernel pads between the inode and the path, with at least one blank.
  if (!in.take(' ')) return {};
  while (in.take(' ')) {
  }
  if (!maps_detail::read_sysv_key(in, mapping.key) || !maps_detail::at_path_end(in)) return {};
  mapping.is_sysv = true;
  return mapping;
}

constexpr SysvMapping parse_sysv_mapping(std::string_view line) {
  return parse_sysv_mapping(line.data(), line.size());
}

// Whether a maps line is a mapping of the segment with key `key` and shm id
// `shm_id`: both must match, the id alone may be another key's segment.
constexpr bool maps_line_names_segment(const char* line, std::size_t length, std::uint32_t key,
                                       int shm_id) {
  SysvMapping mapping = parse_sysv_mapping(line, length);
  return mapping.is_sysv && mapping.key == key && mapping.shm_id == shm_id;
}

constexpr bool maps_line_names_segment(std::string_view line, std::uint32_t key, int shm_id) {
  return maps_line_names_segment(line.data(), line.size(), key, shm_id);
}

}  // namespace splink::protocol

#endif  // SPLINK_PROTOCOL_MAPS_LINE_H
