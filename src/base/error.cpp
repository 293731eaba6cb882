#include "base/error.h"

namespace zavivede {

std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::transport: return "transport";
    case ErrorKind::bound: return "bound";
    case ErrorKind::input: return "input";
    case ErrorKind::refused: return "refused";
  }
  return "other";
}

}  // namespace zavivede
