#ifndef REAPIT_TESTS_STRESS_DICE_H_
#define REAPIT_TESTS_STRESS_DICE_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace reapit::stress {

// Every random choice of a run, drawn from one engine: one seed, one run.
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : engine_(seed) {}

  // Returns a number from `low` to `high`, both included.
  int Uniform(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(engine_);
  }

  // Returns true once in `one_in` times.
  bool Chance(int one_in) { return Uniform(1, one_in) == 1; }

  // Returns one of `from`, which is not empty.
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(
        Uniform(0, static_cast<int>(from.size()) - 1))];
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace reapit::stress

#endif  // REAPIT_TESTS_STRESS_DICE_H_
