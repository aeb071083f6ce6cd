// The bookkeeping of a watched tree, without a system call.
#include "engine/linux/watch/tree_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace reapit {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// root(1) ─ a(2) ─ b(3) ─ c(4)
//         └ x(5)
class TreeIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.Reset(1, 10, 1);
    index_.Place(1, "a", 2, 10, 2);
    index_.Place(2, "b", 3, 10, 3);
    index_.Place(3, "c", 4, 10, 4);
    index_.Place(1, "x", 5, 10, 5);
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
  EXPECT_EQ(index_.Find(4)->name, "c");
  EXPECT_TRUE(index_.IsAtOrBelow(4, 2));
  EXPECT_TRUE(index_.IsAtOrBelow(2, 2));
  EXPECT_FALSE(index_.IsAtOrBelow(2, 4));
  EXPECT_FALSE(index_.IsAtOrBelow(5, 2));
}

// A rename within the tree moves the directory with all below it, in one
// step that does not depend on how much is below.
TEST_F(TreeIndexTest, PlacingAKnownDirectoryMovesWhatIsBelowIt) {
  index_.Place(5, "moved", 2, 10, 2);
  EXPECT_EQ(index_.Child(1, "a"), -1);
  EXPECT_EQ(index_.Child(5, "moved"), 2);
  EXPECT_EQ(index_.Child(2, "b"), 3);
  EXPECT_TRUE(index_.IsAtOrBelow(4, 5));
  EXPECT_EQ(index_.size(), 5u);
}

// The second half of an exchange: each comes to the other's name, and the
// one displaced waits in limbo for its own coming.
TEST_F(TreeIndexTest, ExchangeGoesThroughLimboAndLosesNothing) {
  index_.ToLimbo(2);  // a left its name
  EXPECT_TRUE(InLimbo(4));
  index_.Place(1, "x", 2, 10, 2);  // a came to x's name: x is displaced
  EXPECT_TRUE(InLimbo(5));
  EXPECT_FALSE(InLimbo(4));
  index_.Place(1, "a", 5, 10, 5);  // x came to a's name
  EXPECT_THAT(index_.EmptyLimbo(), IsEmpty());
  EXPECT_EQ(index_.Child(1, "x"), 2);
  EXPECT_EQ(index_.Child(1, "a"), 5);
  EXPECT_EQ(index_.Child(2, "b"), 3);
}

TEST_F(TreeIndexTest, WhatStaysInLimboIsForgottenWithAllBelowIt) {
  index_.ToLimbo(2);
  EXPECT_EQ(index_.Child(1, "a"), -1);
  EXPECT_THAT(index_.EmptyLimbo(), UnorderedElementsAre(2, 3, 4));
  EXPECT_EQ(index_.Find(3), nullptr);
  EXPECT_EQ(index_.size(), 2u);
  // A name freed by a removal can hold another directory.
  index_.Place(1, "a", 6, 10, 6);
  EXPECT_EQ(index_.Child(1, "a"), 6);
}

TEST_F(TreeIndexTest, RemovingForgetsWhatWasOwedBelow) {
  index_.OweListing(4);
  index_.OweListing(5);
  index_.Refused(3, "secret");
  EXPECT_THAT(index_.UnlistedAtOrBelow(2), UnorderedElementsAre(4));
  EXPECT_THAT(index_.UnlistedAtOrBelow(1), UnorderedElementsAre(4, 5));
  EXPECT_THAT(index_.Remove(3), UnorderedElementsAre(3, 4));
  EXPECT_THAT(index_.UnlistedAtOrBelow(1), UnorderedElementsAre(5));
  EXPECT_THAT(index_.RefusedIn(3), IsEmpty());
  // Owing a listing to a directory not in the tree is a no-op, so that a
  // later look-up never meets it.
  index_.OweListing(99);
  EXPECT_THAT(index_.UnlistedAtOrBelow(1), UnorderedElementsAre(5));
}

TEST_F(TreeIndexTest, RefusedNamesAreKeptOnceUntilAccepted) {
  index_.Refused(1, "secret");
  index_.Refused(1, "secret");
  index_.Refused(1, "other");
  EXPECT_THAT(index_.RefusedIn(1), UnorderedElementsAre("secret", "other"));
  index_.Accepted(1, "secret");
  EXPECT_THAT(index_.RefusedIn(1), UnorderedElementsAre("other"));
  index_.Listed(5);  // not owed: no-op
  EXPECT_THAT(index_.UnlistedAtOrBelow(1), IsEmpty());
}

}  // namespace
}  // namespace reapit
