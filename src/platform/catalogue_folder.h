#pragma once

#include <string>
#include <string_view>

namespace zavivede::platform {

// Where the catalogues of the agent's texts are for the executable at
// `executable`: the "locale" folder beside it in a build tree, which the build
// makes there; else share/locale beside its bin folder, where the package
// puts them (/usr/bin/zavivede: /usr/share/locale), so that a package
// unpacked anywhere finds its own. No setting can point elsewhere: a
// catalogue decides what the user reads.
std::string catalogueFolder(std::string_view executable);

// The same for the running agent; empty (the system's folder) when its own
// path cannot be read.
std::string catalogueFolder();

}  // namespace zavivede::platform
