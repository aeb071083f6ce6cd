// Slots found by hash, against a map doing the same.
#include "engine/linux/watch/slot_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace reapit {
namespace {

// Keys held in an array, as the table's owner holds them; a slot is free
// when its key is -1.
struct Keys {
  std::vector<int> at_slot;

  std::uint32_t Find(const SlotTable& table, int key,
                     std::size_t (*hash)(int)) const {
    return table.Find(hash(key),
                      [&](std::uint32_t slot) { return at_slot[slot] == key; });
  }
};

// How keys are hashed: spread as numbers are, or in long runs of entries
// that collide, some of which wrap around the end of the table, where an
// entry taken out could cut another off from its home.
struct HashCase {
  const char* name;
  std::size_t (*hash)(int);
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

const HashCase kHashCases[] = {
    {"Numbers",
     [](int key) {
       return SlotTable::NumberHash(static_cast<std::uint32_t>(key));
     }},
    {"EightAtTheEnd",
     [](int key) { return static_cast<std::size_t>(0xffffffffU - key % 8); }},
    {"SixtyFour", [](int key) { return static_cast<std::size_t>(key % 64); }},
};

class SlotTableTest : public ::testing::TestWithParam<HashCase> {};

// Random adds and removals, each checked against a map, with every key
// looked for after each step, those taken out included.
TEST_P(SlotTableTest, FindsWhatAMapFinds) {
  std::size_t (*const hash)(int) = GetParam().hash;
  // The same steps each run.
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  SlotTable table;
  Keys keys;
  std::unordered_map<int, std::uint32_t> model;
  std::vector<std::uint32_t> free;
  for (int step = 0; step < 3000; ++step) {
    const int key = static_cast<int>(random() % 200);
    if (const auto it = model.find(key); it != model.end()) {
      table.Erase(hash(key), it->second);
      table.Erase(hash(key), it->second);  // not there any more: nothing
      keys.at_slot[it->second] = -1;
      free.push_back(it->second);
      model.erase(it);
    } else {
      std::uint32_t slot = 0;
      if (free.empty()) {
        slot = static_cast<std::uint32_t>(keys.at_slot.size());
        keys.at_slot.push_back(key);
      } else {
        slot = free.back();
        free.pop_back();
        keys.at_slot[slot] = key;
      }
      table.Insert(hash(key), slot);
      model[key] = slot;
    }
    ASSERT_EQ(table.size(), model.size()) << "step " << step;
    for (int sought = 0; sought < 200; ++sought) {
      const auto it = model.find(sought);
      ASSERT_EQ(keys.Find(table, sought, hash),
                it == model.end() ? SlotTable::kNone : it->second)
          << "key " << sought << " at step " << step;
    }
  }
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(keys.Find(table, 1, hash), SlotTable::kNone);
}

INSTANTIATE_TEST_SUITE_P(Hashes, SlotTableTest, ::testing::ValuesIn(kHashCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reapit
