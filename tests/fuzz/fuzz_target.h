#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// A fuzz target is a function of raw bytes that must never crash, hang or
// touch memory it does not own:
//
//   ZV_FUZZ_TARGET(request) { ... data, size ... }
//
// `make fuzz` builds each target as a libFuzzer program of its own (with
// ZV_FUZZER set to the target's name); the normal test suite replays every
// target over its seed corpus and the inputs that once found a fault.
namespace zavivede::fuzz {

using Target = void (*)(const uint8_t* data, size_t size);

std::map<std::string, Target>& targets();

struct Registration {
  Registration(const char* name, Target target) { targets()[name] = target; }
};

}  // namespace zavivede::fuzz

#define ZV_FUZZ_STRINGIFY2(x) #x
#define ZV_FUZZ_STRINGIFY(x) ZV_FUZZ_STRINGIFY2(x)

#ifdef ZV_FUZZER
#define ZV_FUZZ_TARGET(name)                                                  \
  static void zvFuzz_##name(const uint8_t* data, size_t size);                \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {   \
    zvFuzz_##name(data, size);                                                \
    return 0;                                                                 \
  }                                                                           \
  static void zvFuzz_##name(const uint8_t* data, size_t size)
#else
#define ZV_FUZZ_TARGET(name)                                                                   \
  static void zvFuzz_##name(const uint8_t* data, size_t size);                                 \
  static const ::zavivede::fuzz::Registration zvFuzzRegistration_##name(#name, zvFuzz_##name); \
  static void zvFuzz_##name(const uint8_t* data, size_t size)
#endif
