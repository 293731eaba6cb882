#include "issuance/pseudo_random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace zavivede::issuance {
namespace {

struct Generator {
  std::mutex lock;
  std::mt19937_64 engine{nowNanoseconds()};
};

Generator& generator() {
  static Generator shared;
  return shared;
}

}  // namespace

uint64_t nowNanoseconds() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

void reseedPseudoRandom(uint64_t seed) {
  Generator& g = generator();
  std::lock_guard guard(g.lock);
  g.engine.seed(seed);
}

uint64_t pseudoRandomBelow(uint64_t bound) {
  Generator& g = generator();
  std::uniform_int_distribution<uint64_t> draw(0, bound - 1);
  std::lock_guard guard(g.lock);
  return draw(g.engine);
}

std::string makeNonce() {
  using namespace std::chrono;
  uint64_t digits = pseudoRandomBelow(8999) + 1000;
  auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  return std::to_string(digits) + std::to_string(seconds);
}

}  // namespace zavivede::issuance
