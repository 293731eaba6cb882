#pragma once

#include <cstdint>
#include <string>

// The process-wide pseudo-random generator of the registration protocol: the
// nonces and the choice among the pool's servers draw from it. Every issuance
// request shares it, so each operation holds its lock; a re-seed by one
// request changes the draws of the others too. Nothing secret comes from it.
namespace zavivede::issuance {

void reseedPseudoRandom(uint64_t seed);

// A uniform draw below the bound (which is not 0).
uint64_t pseudoRandomBelow(uint64_t bound);

// A protocol nonce: four pseudo-random digits (1000 to 9998), then the Unix
// time in whole seconds, written one after the other.
std::string makeNonce();

// Nanoseconds since 1970, the pool lookup's seed.
uint64_t nowNanoseconds();

}  // namespace zavivede::issuance
