// The reading of the mount table, on lines as the kernel writes them.
#include "engine/linux/watch/mount_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace reapit {
namespace {

// A mountinfo line and the entry read from it; nullopt means the line must be rejected.
struct LineCase {
  const char* name;
  const char* line;
  std::optional<MountEntry> expected;
};

// gtest prints a parameter with this overload; printing only the name keeps failure messages
// readable.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class MountInfoLineTest : public ::testing::TestWithParam<LineCase> {};

// The presence check is an ASSERT, so neither optional is dereferenced when one is empty; only id,
// parent, root and mount point are compared.
TEST_P(MountInfoLineTest, ReadsTheIdsTheRootAndTheMountPoint) {
  const LineCase& c = GetParam();
  const std::optional<MountEntry> got = ParseMountInfoLine(c.line);
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (!got) return;
  EXPECT_EQ(got->id, c.expected->id);
  EXPECT_EQ(got->parent, c.expected->parent);
  EXPECT_EQ(got->root, c.expected->root);
  EXPECT_EQ(got->mount_point, c.expected->mount_point);
}

// Valid cases: zero, one or four optional fields before the "-" separator, a bind or nsfs root
// other than "/", octal escapes in root and mount point, a trailing line feed, and
// 18446744073709551615, the largest 64-bit value. One more, 18446744073709551616, must be rejected
// as overflow, as must a missing separator, a separator with nothing after it or standing for the
// options, a non-numeric id, a negative parent, a device without ':', a doubled space and a
// relative mount point.
INSTANTIATE_TEST_SUITE_P(
    Lines, MountInfoLineTest,
    ::testing::Values(
        LineCase{"Root",
                 "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 "
                 "rw,errors=remount-ro",
                 MountEntry{22, 1, "/", "/"}},
        LineCase{"NoOptionalFields",
                 "24 22 0:22 / /sys rw,nosuid - sysfs sysfs rw",
                 MountEntry{24, 22, "/", "/sys"}},
        LineCase{"SeveralOptionalFields",
                 "31 22 0:27 / /mnt/x rw shared:5 master:2 propagate_from:1 "
                 "unbindable - tmpfs t rw",
                 MountEntry{31, 22, "/", "/mnt/x"}},
        LineCase{"BindMount",
                 "40 22 8:1 /srv/data /mnt/bind rw,relatime shared:1 - ext4 "
                 "/dev/sda1 rw",
                 MountEntry{40, 22, "/srv/data", "/mnt/bind"}},
        LineCase{"EscapedNames",
                 "41 22 8:1 /a\\040b\\011c /mnt/d\\012e\\134f rw - ext4 "
                 "/dev/my\\040disk rw",
                 MountEntry{41, 22, "/a b\tc", "/mnt/d\ne\\f"}},
        LineCase{"NamespaceFileBound",
                 "52 22 0:4 net:[4026531840] /run/netns/x rw - nsfs nsfs rw",
                 MountEntry{52, 22, "net:[4026531840]", "/run/netns/x"}},
        LineCase{"EndedByALineFeed", "23 22 0:21 / /proc rw - proc proc rw\n",
                 MountEntry{23, 22, "/", "/proc"}},
        LineCase{"LargestId",
                 "18446744073709551615 22 0:5 / /m rw - tmpfs t rw",
                 MountEntry{18446744073709551615U, 22, "/", "/m"}},
        LineCase{"Empty", "", std::nullopt},
        LineCase{"CutShort", "22 1 8:1 / /", std::nullopt},
        LineCase{"NoSeparator", "22 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw",
                 std::nullopt},
        LineCase{"NothingAfterTheSeparator", "22 1 8:1 / / rw -", std::nullopt},
        LineCase{"SeparatorInPlaceOfTheOptions",
                 "22 1 8:1 / / - ext4 /dev/sda1 rw", std::nullopt},
        LineCase{"IdNotANumber", "x 1 8:1 / / rw - ext4 /dev/sda1 rw",
                 std::nullopt},
        LineCase{"IdTooLarge",
                 "18446744073709551616 1 8:1 / / rw - ext4 /dev/sda1 rw",
                 std::nullopt},
        LineCase{"NegativeParent", "22 -1 8:1 / / rw - ext4 /dev/sda1 rw",
                 std::nullopt},
        LineCase{"DeviceWithoutColon", "22 1 8-1 / / rw - ext4 /dev/sda1 rw",
                 std::nullopt},
        LineCase{"TwoSpacesInARow", "22  1 8:1 / / rw - ext4 /dev/sda1 rw",
                 std::nullopt},
        LineCase{"MountPointNotAbsolute",
                 "22 1 8:1 / mnt rw - ext4 /dev/sda1 rw", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw mountinfo field and the name it must unescape to.
struct FieldCase {
  const char* name;
  const char* field;
  const char* expected;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class UnescapeTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(UnescapeTest, GivesTheNameWritten) {
  EXPECT_EQ(UnescapeMountField(GetParam().field), GetParam().expected);
}

// Only a backslash followed by three octal digits with a value of at most one byte is decoded:
// \134040 yields a backslash and then a literal 040, so decoding is a single pass. \043 shows that
// any byte may be escaped. \x, the two digits of \12, the non-octal \189, \400 (256, over a byte)
// and a trailing backslash all stay as written.
INSTANTIATE_TEST_SUITE_P(
    Fields, UnescapeTest,
    ::testing::Values(
        FieldCase{"Plain", "/mnt/data", "/mnt/data"},
        FieldCase{"Space", "/a\\040b", "/a b"}, FieldCase{"Tab", "\\011", "\t"},
        FieldCase{"LineFeed", "\\012", "\n"},
        FieldCase{"Backslash", "\\134", "\\"},
        FieldCase{"EscapedBackslashBeforeDigits", "/a\\134040", "/a\\040"},
        FieldCase{"OtherCharacterEscaped", "/a\\043b", "/a#b"},
        FieldCase{"BackslashBeforeALetter", "/a\\x", "/a\\x"},
        FieldCase{"BackslashBeforeTwoDigits", "/a\\12", "/a\\12"},
        FieldCase{"BackslashBeforeNonOctalDigits", "/a\\189", "/a\\189"},
        FieldCase{"BackslashBeforeMoreThanAByte", "/a\\400", "/a\\400"},
        FieldCase{"BackslashAtTheEnd", "/a\\", "/a\\"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two absolute paths, and whether one equals the other or lies above or below it.
struct BranchCase {
  const char* a;
  const char* b;
  bool same;
};

// Paths are compared component by component: "/a/bc" is a string extension of "/a/b" yet beside
// it, and "/" lies above every path. Each pair is checked in both orders.
TEST(OnSameBranchTest, TellsAboveAndBelowFromBeside) {
  const BranchCase cases[] = {
      {"/a/b", "/a/b", true},   {"/a", "/a/b", true},
      {"/a/b", "/a", true},     {"/", "/x/y", true},
      {"/x/y", "/", true},      {"/", "/", true},
      {"/a/b", "/a/bc", false}, {"/a/bc", "/a/b", false},
      {"/a/b", "/a/c", false},  {"/a/b/c", "/a/x/c", false},
  };
  // The streamed paths identify the failing pair, since the loop is not a parameterized test.
  for (const BranchCase& c : cases)
    EXPECT_EQ(OnSameBranch(c.a, c.b), c.same) << c.a << " and " << c.b;
}

// A table as a process sees it, with mounts above, at, below and beside
// /srv/app/logs.
constexpr const char* kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "30 22 8:2 / /srv rw shared:7 - ext4 /dev/sda2 rw\n"
    "31 30 0:40 / /srv/app/logsx rw - tmpfs t rw\n"
    "32 30 0:41 / /srv/other rw - tmpfs t rw\n"
    "33 30 8:2 /data /srv/app/logs rw - ext4 /dev/sda2 rw\n"
    "34 33 0:42 / /srv/app/logs/a\\040b rw - tmpfs t rw\n"
    "35 22 0:43 / /srv/app/log rw - tmpfs t rw";

// Kept are the mounts above the path (/ and /srv), at it, and below it (a\040b, read unescaped),
// in table order, each ending in a line feed even where the input line had none. /proc, /srv/other
// and the logsx and log mounts, whose names merely extend the path or are extended by it, are
// dropped. For /srv/app/log, mounts 33 and 34 are beside it instead.
TEST(MountsTouchingTest, KeepsTheMountsAboveAtAndBelowInOrder) {
  EXPECT_EQ(MountsTouching(kTable, "/srv/app/logs"),
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "30 22 8:2 / /srv rw shared:7 - ext4 /dev/sda2 rw\n"
            "33 30 8:2 /data /srv/app/logs rw - ext4 /dev/sda2 rw\n"
            "34 33 0:42 / /srv/app/logs/a\\040b rw - tmpfs t rw\n");
  EXPECT_EQ(MountsTouching(kTable, "/srv/app/log"),
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "30 22 8:2 / /srv rw shared:7 - ext4 /dev/sda2 rw\n"
            "35 22 0:43 / /srv/app/log rw - tmpfs t rw\n");
}

// Two tables a moment apart, and whether a tree at /srv/app/logs sees a
// change between them.
struct TableChange {
  const char* name;
  const char* before;
  const char* after;
  // True when the two tables, each filtered to the tree, differ.
  bool counts;
};

void PrintTo(const TableChange& c, std::ostream* os) { *os << c.name; }

class TableChangeTest : public ::testing::TestWithParam<TableChange> {};

// The whole kept text is compared, so a change in id, parent, options or root counts, not only a
// mount point coming or going.
TEST_P(TableChangeTest, CountsOnlyWhatTouchesTheTree) {
  const TableChange& c = GetParam();
  EXPECT_EQ(MountsTouching(c.before, "/srv/app/logs") !=
                MountsTouching(c.after, "/srv/app/logs"),
            c.counts);
}

// Only the root mount, which lies above every path.
constexpr const char* kRootLine = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";

// BindMountReplacedByTheSameBinding differs only in its id (40 to 41), and
// MountUnderTheMountAboveReplaced only in its parent (40 to 22); both count. UnreadableLineChanged
// counts only because unreadable lines are kept, since otherwise both filtered tables would be
// equal. logs\040old reads as "logs old", a name beside the tree.
INSTANTIATE_TEST_SUITE_P(
    Tables, TableChangeTest,
    ::testing::Values(
        TableChange{"MountedBeside", kRootLine,
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 22 0:50 / /srv/app/logs2 rw - tmpfs t rw\n",
                    false},
        TableChange{"MountedBelow", kRootLine,
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 22 0:50 / /srv/app/logs/x rw - tmpfs t rw\n",
                    true},
        TableChange{"MountedAbove", kRootLine,
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 22 8:1 /elsewhere /srv rw - ext4 /dev/sda1 rw\n",
                    true},
        TableChange{"UnmountedBelow",
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 22 0:50 / /srv/app/logs/x rw - tmpfs t rw\n",
                    kRootLine, true},
        TableChange{"BindMountReplacedByTheSameBinding",
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 22 8:1 /other /srv/app/logs/b rw - ext4 /dev/sda1 rw\n",
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "41 22 8:1 /other /srv/app/logs/b rw - ext4 /dev/sda1 rw\n",
                    true},
        TableChange{"MountUnderTheMountAboveReplaced",
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 22 8:2 / /srv rw - ext4 /dev/sda2 rw\n"
                    "41 40 0:50 / /srv/app/logs rw - tmpfs t rw\n",
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 22 8:2 / /srv rw - ext4 /dev/sda2 rw\n"
                    "41 22 0:50 / /srv/app/logs rw - tmpfs t rw\n",
                    true},
        TableChange{"RemountedReadOnlyAbove", kRootLine,
                    "22 1 8:1 / / ro - ext4 /dev/sda1 ro\n", true},
        TableChange{"UnreadableLineChanged",
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\nbroken\n",
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\nbroken too\n", true},
        TableChange{"MountedBesideUnderAnEscapedName", kRootLine,
                    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 22 0:50 / /srv/app/logs\\040old rw - tmpfs t rw\n",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The mounts that a tree at /srv/app/logs crosses into, held against the
// table: each where the tree crosses into it, the root's (no path) anywhere
// on the tree's branch. A mount that the tree came to hold by a move is
// known by its id, whatever the table said of its place when last read; one
// that a rename took elsewhere and a move brought back to its old path has
// the line it had, but not the place the tree knows.
struct Crossed {
  const char* name;
  // Each pair holds a mount id and the path relative to the tree's root where the tree crosses
  // into it; an empty path means the place is not known.
  std::vector<std::pair<std::uint64_t, std::string>> crossed;
  // Whether every listed mount is found in the table where it is said to be.
  bool in_place;
};

void PrintTo(const Crossed& c, std::ostream* os) { *os << c.name; }

class CrossedMountsTest : public ::testing::TestWithParam<Crossed> {};

// Mounts 41 and 42 share their root, /src, and device, and differ only in mount point. The tree
// root is given with and without a trailing slash, which must not change the answer.
TEST_P(CrossedMountsTest, EachIsMountedWhereItIsCrossed) {
  constexpr const char* kTable =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 0:50 / /srv/app/logs/a\\040b rw - tmpfs t rw\n"
      "41 22 8:1 /src /srv/app/logs/y/m rw - ext4 /dev/sda1 rw\n"
      "42 22 8:1 /src /elsewhere/y rw - ext4 /dev/sda1 rw\n"
      "broken\n";
  EXPECT_EQ(AllCrossedInPlace(kTable, "/srv/app/logs", GetParam().crossed),
            GetParam().in_place);
  EXPECT_EQ(AllCrossedInPlace(kTable, "/srv/app/logs/", GetParam().crossed),
            GetParam().in_place);
}

// An empty list passes. An empty path passes for a mount whose point lies on the tree's branch,
// such as 22 or 41, but not for 42 at /elsewhere/y. 41 claimed at z/m fails because the table has
// it at y/m, and at y/m/n fails because it must be exactly where it is crossed. Id 50 is in no
// line, and a single such id fails the whole list.
INSTANTIATE_TEST_SUITE_P(
    Mounts, CrossedMountsTest,
    ::testing::Values(
        Crossed{"None", {}, true},
        Crossed{"Each", {{22, ""}, {40, "a b"}, {41, "y/m"}}, true},
        Crossed{"PathNotKnownOnTheBranch", {{41, ""}}, true},
        Crossed{"MovedBackWhereTheTreeHasAnother", {{41, "z/m"}}, false},
        Crossed{"Unmounted", {{50, "y/m"}}, false},
        Crossed{"UnmountedPathNotKnown", {{22, ""}, {50, ""}}, false},
        Crossed{"OnlyAboveWhereCrossed", {{41, "y/m/n"}}, false},
        Crossed{"PathNotKnownMovedOffTheBranch", {{42, ""}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reapit
