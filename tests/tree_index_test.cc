// The bookkeeping of a watched tree, without a system call.
#include "engine/linux/watch/tree_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace reapit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Puts the directory watched as `wd`, its inode `wd` too, at `name` in
// `parent`; returns its place.
int Put(TreeIndex& index, int parent, std::string_view name, int wd,
        bool* added = nullptr) {
  bool is_new = false;
  const int place =
      index.Place(parent, name, wd, 10, static_cast<ino_t>(wd), 0, is_new);
  if (added != nullptr) *added = is_new;
  return place;
}

// Returns the places forgotten.
std::vector<int> Places(const std::vector<TreeIndex::Forgotten>& forgotten) {
  std::vector<int> places;
  places.reserve(forgotten.size());
  for (const TreeIndex::Forgotten& gone : forgotten)
    places.push_back(gone.place);
  return places;
}

// root(1) ─ a(2) ─ b(3) ─ c(4)
//         └ x(5)
class TreeIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.Reset(1, 10, 1);
    Put(index_, 1, "a", 2);
    Put(index_, 2, "b", 3);
    Put(index_, 3, "c", 4);
    Put(index_, 1, "x", 5);
  }

  // Returns true when `wd` is still known but out of the tree.
  bool InLimbo(int wd) const {
    return index_.Find(wd) != nullptr && !index_.IsAtOrBelow(wd, 1);
  }

  TreeIndex index_;
};

TEST_F(TreeIndexTest, FindsEachDirectoryByItsNameUnderItsParent) {
  EXPECT_EQ(index_.Child(1, "a"), 2);
  EXPECT_EQ(index_.Child(3, "c"), 4);
  EXPECT_EQ(index_.Child(1, "c"), -1);  // a name below, not in it
  EXPECT_EQ(index_.Child(2, "a"), -1);
  EXPECT_STREQ(index_.Name(4), "c");
  EXPECT_TRUE(index_.IsAtOrBelow(4, 2));
  EXPECT_TRUE(index_.IsAtOrBelow(2, 2));
  EXPECT_FALSE(index_.IsAtOrBelow(2, 4));
  EXPECT_FALSE(index_.IsAtOrBelow(5, 2));
}

// A rename within the tree moves the directory with all below it, in one
// step that does not depend on how much is below: it leaves its name, and
// comes to another.
TEST_F(TreeIndexTest, PlacingADirectoryThatLeftMovesWhatIsBelowIt) {
  index_.ToLimbo(2);
  bool added = true;
  EXPECT_EQ(Put(index_, 5, "moved", 2, &added), 2);
  EXPECT_FALSE(added);
  EXPECT_EQ(index_.Child(1, "a"), -1);
  EXPECT_EQ(index_.Child(5, "moved"), 2);
  EXPECT_EQ(index_.Child(2, "b"), 3);
  EXPECT_TRUE(index_.IsAtOrBelow(4, 5));
  EXPECT_EQ(index_.size(), 5u);
}

// A walk takes what tells a directory from another from its parent's
// listing, which may be older than the directory it then opened under that
// name: placed again there, as the event of its coming places it, it is
// what it is now, so that its leaving is not taken for another's.
TEST_F(TreeIndexTest, PlacedAgainAtItsNameItTakesWhatItIsNow) {
  bool added = true;
  EXPECT_EQ(index_.Place(1, "a", 2, 11, 99, 0, added), 2);
  EXPECT_FALSE(added);
  EXPECT_EQ(index_.Find(2)->device, 11u);
  EXPECT_EQ(index_.Find(2)->inode, 99u);
  EXPECT_EQ(index_.Child(2, "b"), 3) << "what is below stays";
}

// What is mounted below a directory moves with it within one mount only:
// come through another mount (its first place seen through a binding), it
// takes a new place, to be walked, and the old one, with what was below it
// there, goes with limbo; the watch stays, the directory's still.
TEST_F(TreeIndexTest, MovedFromAnotherMountTakesANewPlace) {
  index_.ToLimbo(2);
  bool added = false;
  const int place = index_.Place(5, "moved", 2, 10, 2, 7, added);
  EXPECT_TRUE(added);
  EXPECT_NE(place, 2);
  EXPECT_EQ(index_.WatchOf(place), 2);
  EXPECT_EQ(index_.Child(place, "b"), -1) << "what is below is walked anew";
  EXPECT_TRUE(InLimbo(4));
  const std::vector<TreeIndex::Forgotten> gone = index_.EmptyLimbo();
  EXPECT_THAT(Places(gone), UnorderedElementsAre(2, 3, 4));
  EXPECT_THAT(index_.PlacesOf(2), ElementsAre(place));
}

// The second half of an exchange: each comes to the other's name, and the
// one displaced waits in limbo for its own coming.
TEST_F(TreeIndexTest, ExchangeGoesThroughLimboAndLosesNothing) {
  index_.ToLimbo(2);  // a left its name
  EXPECT_TRUE(InLimbo(4));
  Put(index_, 1, "x", 2);  // a came to x's name: x is displaced
  EXPECT_TRUE(InLimbo(5));
  EXPECT_FALSE(InLimbo(4));
  Put(index_, 1, "a", 5);  // x came to a's name
  EXPECT_THAT(index_.EmptyLimbo(), IsEmpty());
  EXPECT_EQ(index_.Child(1, "x"), 2);
  EXPECT_EQ(index_.Child(1, "a"), 5);
  EXPECT_EQ(index_.Child(2, "b"), 3);
}

TEST_F(TreeIndexTest, WhatStaysInLimboIsForgottenWithAllBelowIt) {
  index_.ToLimbo(2);
  EXPECT_EQ(index_.Child(1, "a"), -1);
  EXPECT_THAT(Places(index_.EmptyLimbo()), UnorderedElementsAre(2, 3, 4));
  EXPECT_EQ(index_.Find(3), nullptr);
  EXPECT_EQ(index_.size(), 2u);
  // A name freed by a removal can hold another directory.
  Put(index_, 1, "a", 6);
  EXPECT_EQ(index_.Child(1, "a"), 6);
}

// One directory bound at a second place, while it is still at the first,
// gets a place of its own there, and the directories below it too, each
// place known by its own number and the watch by its directory's; a
// binding below itself shows it again, at a place of its own. The watch
// goes when the last place does.
TEST_F(TreeIndexTest, DirectoryAtTwoPlacesHasAPlaceAtEach) {
  bool added = false;
  const int second = Put(index_, 5, "bound", 2, &added);
  EXPECT_TRUE(added);
  EXPECT_NE(second, 2);
  EXPECT_EQ(index_.WatchOf(second), 2);
  EXPECT_EQ(index_.WatchOf(2), 2);
  EXPECT_THAT(index_.PlacesOf(2), UnorderedElementsAre(2, second));
  EXPECT_EQ(index_.Child(1, "a"), 2) << "the first place stays";
  const int below = Put(index_, second, "b", 3, &added);
  EXPECT_TRUE(added);
  EXPECT_THAT(index_.PlacesOf(3), UnorderedElementsAre(3, below));
  // Bound into itself, at a/b/c/loop: shown again below itself.
  const int loop = Put(index_, 4, "loop", 2, &added);
  EXPECT_TRUE(added);
  EXPECT_TRUE(index_.IsAtOrBelow(loop, 2));
  EXPECT_THAT(index_.PlacesOf(2), UnorderedElementsAre(2, second, loop));
  // The same name again is the same place.
  EXPECT_EQ(Put(index_, 5, "bound", 2, &added), second);
  EXPECT_FALSE(added);

  const std::vector<TreeIndex::Forgotten> gone = index_.Remove(second);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].place, second);
  EXPECT_EQ(gone[0].wd, 2);
  EXPECT_EQ(gone[1].wd, 3);
  EXPECT_THAT(index_.PlacesOf(3), ElementsAre(3));
  EXPECT_THAT(Places(index_.Remove(2)), UnorderedElementsAre(2, 3, 4, loop));
  EXPECT_THAT(index_.PlacesOf(2), IsEmpty());
  // Its number free again, a new directory watched as it takes it.
  EXPECT_EQ(Put(index_, 1, "new", 2), 2);
}

// The names of directories gone or renamed are let go once they are many,
// and the room of those gone taken by others: through many comings and
// goings, each directory is still found by its name and tells it, and no
// other is found by a name it left.
TEST(TreeIndexNamesTest, NamesStayRightThroughComingsAndGoings) {
  const std::string long_name(100, 'n');
  TreeIndex index;
  index.Reset(1, 10, 1);
  std::map<int, std::string> names;  // the directories in the root
  std::vector<std::string> left;     // names no directory has now
  int next_wd = 2;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 20; ++i) {
      const std::string name =
          std::to_string(round) + "-" + std::to_string(i) + long_name;
      names[Put(index, 1, name, next_wd++)] = name;
    }
    for (auto it = names.begin(); it != names.end();) {
      const int place = it->first;
      if (place % 5 == round % 5) {
        left.push_back(it->second);
        EXPECT_EQ(index.Remove(place).size(), 1u);
        it = names.erase(it);
        continue;
      }
      if (place % 3 == round % 3) {
        left.push_back(it->second);
        index.ToLimbo(place);
        it->second = "renamed " + std::to_string(round) + "-" + it->second;
        EXPECT_EQ(Put(index, 1, it->second, place), place);
      }
      ++it;
    }
    for (const auto& [place, name] : names) {
      ASSERT_EQ(index.Child(1, name), place) << name;
      ASSERT_STREQ(index.Name(place), name.c_str());
    }
    for (const std::string& name : left) ASSERT_EQ(index.Child(1, name), -1);
  }
  EXPECT_EQ(index.size(), names.size() + 1);
  EXPECT_STREQ(index.Name(1), "");
}

// Watch descriptors far apart, some sharing their thousand with others and
// some alone in theirs: each found by its number and its name while it is
// there, none once it is gone, and a number that comes back after all of its
// thousand went is found again.
TEST(TreeIndexNumbersTest, PlacesAreFoundByWatchDescriptorWhereverItLies) {
  TreeIndex index;
  index.Reset(1, 10, 1);
  const std::vector<int> wds = {2, 1023, 1024, 1025, 2047, 5000, 1 << 20};
  for (const int wd : wds) Put(index, 1, std::to_string(wd), wd);
  // Gone in this order, each checked against those still there.
  const std::vector<int> gone = {1024, 5000, 2, 1025, 2047, 1 << 20, 1023};
  std::vector<int> there = wds;
  for (const int wd : gone) {
    EXPECT_EQ(Places(index.Remove(wd)), std::vector<int>{wd});
    std::erase(there, wd);
    EXPECT_EQ(index.Find(wd), nullptr) << wd;
    EXPECT_EQ(index.Child(1, std::to_string(wd)), -1) << wd;
    for (const int left : there) {
      ASSERT_NE(index.Find(left), nullptr) << left << " after " << wd;
      EXPECT_EQ(index.Find(left)->parent, 1);
      EXPECT_EQ(index.Child(1, std::to_string(left)), left);
    }
  }
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(Put(index, 1, "back", 1024), 1024);
  EXPECT_EQ(index.Child(1, "back"), 1024);
  EXPECT_EQ(index.WatchOf(1024), 1024);
  EXPECT_EQ(index.Find(1025), nullptr);
}

// Returns the listings owed at or below `wd`, checking that no directory
// was looked at to find them but those found and those on the way to them.
std::vector<int> Owed(const TreeIndex& index, int wd,
                      std::size_t on_the_way = 0) {
  std::size_t looked_at = 0;
  std::vector<int> found = index.UnlistedAtOrBelow(wd, looked_at);
  EXPECT_LE(looked_at, found.size() + on_the_way) << "below " << wd;
  return found;
}

TEST_F(TreeIndexTest, RemovingForgetsWhatWasOwedBelow) {
  index_.OweListing(4);
  index_.OweListing(5);
  EXPECT_THAT(Owed(index_, 2, 2), UnorderedElementsAre(4));
  EXPECT_THAT(Owed(index_, 1, 3), UnorderedElementsAre(4, 5));
  EXPECT_THAT(Places(index_.Remove(3)), UnorderedElementsAre(3, 4));
  EXPECT_THAT(Owed(index_, 1, 1), UnorderedElementsAre(5));
  // Owing a listing to a directory not in the tree is a no-op, so that a
  // later look-up never meets it.
  index_.OweListing(99);
  EXPECT_THAT(Owed(index_, 1, 1), UnorderedElementsAre(5));
  index_.Listed(5);
  index_.Listed(5);  // not owed any more: no-op
  EXPECT_THAT(Owed(index_, 1), IsEmpty());
  EXPECT_EQ(index_.owing(), 0u) << "the way to what was owed is kept";
}

// What is owed moves with the directory that owes it, into limbo and back,
// and under another parent; the way to it is kept only while it is owed.
TEST_F(TreeIndexTest, OwedListingsMoveWithTheirDirectory) {
  index_.OweListing(3);
  index_.OweListing(4);
  index_.ToLimbo(2);
  EXPECT_THAT(Owed(index_, 1), IsEmpty());
  EXPECT_THAT(Owed(index_, 2, 1), UnorderedElementsAre(3, 4));
  Put(index_, 5, "a", 2);
  EXPECT_THAT(Owed(index_, 1, 3), UnorderedElementsAre(3, 4));
  EXPECT_THAT(Owed(index_, 5, 2), UnorderedElementsAre(3, 4));
  index_.ToLimbo(4);  // 4 alone, out from under 3
  Put(index_, 1, "c", 4);
  EXPECT_THAT(Owed(index_, 5, 2), UnorderedElementsAre(3));
  EXPECT_THAT(Owed(index_, 1, 3), UnorderedElementsAre(3, 4));
  index_.Listed(3);
  index_.Listed(4);
  EXPECT_THAT(Owed(index_, 1), IsEmpty());
  EXPECT_EQ(index_.owing(), 0u);
  EXPECT_THAT(index_.EmptyLimbo(), IsEmpty());
}

// A chain of 2,000 with one listing owed at the bottom and 2,000 at the
// top: finding either costs what is found and the way to it, not what is
// owed elsewhere nor, beyond the way, the depth.
// The mounts that the tree crosses into are those of the places linked into
// it where their mount is not their parent's: a second place of one mount
// keeps it while the first goes, and what leaves the tree, or is removed,
// takes its mounts along.
TEST(TreeIndexMountsTest, AreThoseThePlacesCrossInto) {
  TreeIndex index;
  index.Reset(1, 10, 1, 20);
  bool added = false;
  const auto put = [&](int parent, std::string_view name, int wd,
                       std::uint64_t mount) {
    return index.Place(parent, name, wd, 10, static_cast<ino_t>(wd), mount,
                       added);
  };
  put(1, "a", 2, 20);
  put(2, "m", 3, 30);
  put(3, "in", 4, 30);
  put(3, "n", 6, 40);
  put(1, "m2", 5, 30);
  put(1, "untold", 7, 0);
  // Each place where one is crossed into, by its path from the root: a
  // rename moves it. The root's has none.
  using Point = std::pair<std::uint64_t, std::string>;
  EXPECT_THAT(index.CrossedMounts(),
              UnorderedElementsAre(Point{20, ""}, Point{30, "a/m"},
                                   Point{40, "a/m/n"}, Point{30, "m2"}));
  index.ToLimbo(2);
  EXPECT_THAT(index.CrossedMounts(),
              UnorderedElementsAre(Point{20, ""}, Point{30, ""}, Point{40, ""},
                                   Point{30, "m2"}))
      << "below a place in limbo, no path is known";
  put(1, "b", 2, 20);
  EXPECT_THAT(index.CrossedMounts(),
              UnorderedElementsAre(Point{20, ""}, Point{30, "b/m"},
                                   Point{40, "b/m/n"}, Point{30, "m2"}));
  index.Remove(2);
  EXPECT_THAT(index.CrossedMounts(),
              UnorderedElementsAre(Point{20, ""}, Point{30, "m2"}));
  index.ToLimbo(5);
  EXPECT_THAT(index.CrossedMounts(), UnorderedElementsAre(Point{20, ""}));
  put(1, "back", 5, 30);
  EXPECT_THAT(index.CrossedMounts(),
              UnorderedElementsAre(Point{20, ""}, Point{30, "back"}));
  index.EmptyLimbo();
  index.Remove(1);
  EXPECT_THAT(index.CrossedMounts(), IsEmpty());
}

TEST(TreeIndexOwedTest, FindingWhatIsOwedCostsWhatIsFound) {
  constexpr int kDepth = 2000;
  TreeIndex index;
  index.Reset(1, 10, 1);
  for (int wd = 2; wd <= kDepth; ++wd) Put(index, wd - 1, "d", wd);
  for (int wd = kDepth + 1; wd <= 2 * kDepth; ++wd) {
    Put(index, 1, "w" + std::to_string(wd), wd);
    index.OweListing(wd);
  }
  index.OweListing(kDepth);
  std::size_t looked_at = 0;
  EXPECT_THAT(index.UnlistedAtOrBelow(kDepth - 1, looked_at),
              UnorderedElementsAre(kDepth));
  EXPECT_EQ(looked_at, 2u);
  looked_at = 0;
  EXPECT_EQ(index.UnlistedAtOrBelow(1, looked_at).size(),
            static_cast<std::size_t>(kDepth) + 1);
  EXPECT_EQ(looked_at, 2u * kDepth);
  // Each level owed, bottom up, as a storm in a deep chain leaves it.
  for (int wd = kDepth; wd > 1; --wd) index.OweListing(wd);
  looked_at = 0;
  EXPECT_EQ(index.UnlistedAtOrBelow(kDepth / 2, looked_at).size(),
            static_cast<std::size_t>(kDepth / 2) + 1);
  EXPECT_EQ(looked_at, static_cast<std::size_t>(kDepth / 2) + 1);
}

}  // namespace
}  // namespace reapit
