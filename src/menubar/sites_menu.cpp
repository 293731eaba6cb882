#include "menubar/sites_menu.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/console.h"
#include "base/file_descriptor.h"
#include "base/translation.h"

namespace zavivede::menubar {
namespace {

// Lists the allowed sites in the submenu; a line's click forgets its site
// and lists them again. The lines hold the submenu weakly: it holds them.
void refresh(SiteChoices& choices, const std::shared_ptr<Submenu>& submenu) {
  std::vector<Submenu::Item> items;
  std::weak_ptr<Submenu> weak = submenu;
  for (const SiteEntry& entry : choices.entries()) {
    if (entry.choice != SiteChoice::Allow) continue;
    items.push_back({.title = _f("Forget {}", entry.site.display()),
                     .tooltip = _("Stop trusting this site: it is asked about again the next time it calls"),
                     .onClick = [&choices, weak, site = entry.site] {
                       if (auto forgotten = choices.forget(site); !forgotten) {
                         console::log(_f("sites: {} could not be forgotten: {}", site.text(),
                                         forgotten.error().message));
                       } else {
                         console::log(_f("sites: the user forgot {} in the menu", site.text()));
                       }
                       if (auto submenu = weak.lock()) refresh(choices, submenu);
                       return true;
                     }});
  }
  submenu->setItems(std::move(items));
}

// The folder the choices' file lives in, made when it is missing, so that
// its changes can be watched from the start.
std::optional<std::string> watchedFolder(const SiteChoices& choices) {
  if (!choices.path()) return std::nullopt;
  std::string folder = choices.path()->substr(0, choices.path()->rfind('/'));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno == ENOENT) {
    std::string parent = folder.substr(0, folder.rfind('/'));
    ::mkdir(parent.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
  }
  return folder;
}

}  // namespace

void addSitesMenu(MenuBar& bar, SiteChoices& choices) {
  std::shared_ptr<Submenu> submenu = bar.addSubmenu(
      _("Allowed sites"), _("The web sites you allowed to use your certificates"), _("(no site allowed)"));
  refresh(choices, submenu);
  auto folder = watchedFolder(choices);
  if (!folder) return;
  auto watched = std::make_shared<FileDescriptor>(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The file is replaced whole, so its folder is watched: a rename into it,
  // a file written in it or taken out of it.
  if (!*watched || ::inotify_add_watch(watched->get(), folder->c_str(),
                                       IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) < 0) {
    console::log(_f("sites: the menu will not follow changes to {}: {}", *folder, std::strerror(errno)));
    return;
  }
  std::weak_ptr<Submenu> weak = submenu;
  bar.watch(watched->get(), [watched, weak, &choices] {
    alignas(inotify_event) char events[4096];
    while (::read(watched->get(), events, sizeof events) > 0) {
    }
    auto submenu = weak.lock();
    if (submenu) refresh(choices, submenu);
    return submenu != nullptr;
  });
}

}  // namespace zavivede::menubar
