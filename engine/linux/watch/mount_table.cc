// Parsing /proc/self/mountinfo: the mounts that touch a root.
#include "engine/linux/watch/mount_table.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace reapit {

namespace {

// Returns the number written in decimal as the whole of `field`.
std::optional<std::uint64_t> Number(std::string_view field) {
  std::uint64_t value = 0;
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value);
  if (field.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Returns the fields of `line` between single spaces; an empty field is kept,
// so that a line with two spaces in a row fails to parse.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, end - at));
    if (end == line.size()) return fields;
    at = end + 1;
  }
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Calls `line_of` with each line of the table `table` that is not empty,
// without its line feed.
template <typename LineOf>
void ForEachLine(std::string_view table, LineOf line_of) {
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    if (end > at) line_of(table.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace

// id parent major:minor root mount_point options [optional...] - type
// source super_options
std::optional<MountEntry> ParseMountInfoLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const std::vector<std::string_view> fields = Fields(line);
  constexpr std::size_t kBeforeOptional = 6;
  constexpr std::size_t kAfterSeparator = 3;
  const auto separator =
      fields.size() < kBeforeOptional
          ? fields.end()
          : std::find(fields.begin() + kBeforeOptional, fields.end(), "-");
  if (separator == fields.end() ||
      fields.end() - separator <= static_cast<std::ptrdiff_t>(kAfterSeparator))
    return std::nullopt;
  if (std::find(fields.begin(), fields.end(), "") != fields.end())
    return std::nullopt;
  const std::optional<std::uint64_t> id = Number(fields[0]);
  const std::optional<std::uint64_t> parent = Number(fields[1]);
  const std::size_t colon = fields[2].find(':');
  if (!id || !parent || colon == std::string_view::npos ||
      !Number(fields[2].substr(0, colon)) ||
      !Number(fields[2].substr(colon + 1)) || !fields[4].starts_with('/'))
    return std::nullopt;
  return MountEntry{*id, *parent, UnescapeMountField(fields[3]),
                    UnescapeMountField(fields[4])};
}

// Any \ooo that fits a byte is decoded, not only the four above: the kernel
// writes every backslash of a name as \134, so no other backslash stands
// before three octal digits, and a kernel that escapes one character more
// (some escape '#') is read right all the same.
std::string UnescapeMountField(std::string_view field) {
  std::string name;
  name.reserve(field.size());
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size() && IsOctal(field[at + 1]) &&
        field[at + 1] <= '3' && IsOctal(field[at + 2]) &&
        IsOctal(field[at + 3])) {
      name +=
          static_cast<char>((field[at + 1] - '0') * 64 +
                            (field[at + 2] - '0') * 8 + (field[at + 3] - '0'));
      at += 3;
    } else {
      name += field[at];
    }
  }
  return name;
}

bool OnSameBranch(std::string_view a, std::string_view b) {
  const auto above = [](std::string_view high, std::string_view low) {
    return low.starts_with(high) &&
           (high.size() == low.size() || high.ends_with('/') ||
            low[high.size()] == '/');
  };
  return above(a, b) || above(b, a);
}

std::string MountsTouching(std::string_view table, std::string_view real_dir) {
  std::string touching;
  ForEachLine(table, [&](std::string_view line) {
    const std::optional<MountEntry> entry = ParseMountInfoLine(line);
    if (!entry || OnSameBranch(entry->mount_point, real_dir)) {
      touching += line;
      touching += '\n';
    }
  });
  return touching;
}

bool AllCrossedInPlace(
    std::string_view table, std::string_view real_dir,
    std::span<const std::pair<std::uint64_t, std::string>> crossed) {
  if (crossed.empty()) return true;
  std::unordered_map<std::uint64_t, std::string> mounted_at;
  ForEachLine(table, [&](std::string_view line) {
    if (std::optional<MountEntry> entry = ParseMountInfoLine(line))
      mounted_at.emplace(entry->id, std::move(entry->mount_point));
  });
  const std::string above = real_dir.ends_with('/')
                                ? std::string(real_dir)
                                : std::string(real_dir) + '/';
  return std::all_of(crossed.begin(), crossed.end(), [&](const auto& mount) {
    const auto it = mounted_at.find(mount.first);
    if (it == mounted_at.end()) return false;
    return mount.second.empty() ? OnSameBranch(it->second, real_dir)
                                : it->second == above + mount.second;
  });
}

}  // namespace reapit
