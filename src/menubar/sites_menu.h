#pragma once

#include "menubar/menu_bar.h"
#include "runtime/site_choices.h"

// The sites the user allowed, in the menu after its other entries: each
// line forgets its site, which is then asked about again the next time it
// calls. The list follows the file of choices as it changes, whoever changes
// it (a question answered, `zavivede --allow`, a hand edit).
namespace zavivede::menubar {

// `choices` outlives the menu bar's loop.
void addSitesMenu(MenuBar& bar, SiteChoices& choices);

}  // namespace zavivede::menubar
