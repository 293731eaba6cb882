#include "core/reply.h"

namespace zavivede {
const std::string_view picture = "data:image/jpg;base64,";
}
