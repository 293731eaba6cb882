#pragma once
// (placeholder until the catalogues land)
namespace zavivede {
inline const char* _(const char* text) { return text; }
}  // namespace zavivede
