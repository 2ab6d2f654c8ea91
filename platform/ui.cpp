// The process's user-interface backend: one for every module, as the window system is.
#include "platform/forms.h"

namespace platform {
namespace {

UserInterface* g_ui = nullptr;

}  // namespace

UserInterface::~UserInterface() = default;

UserInterface* SetUserInterface(UserInterface* ui) {
  UserInterface* previous = g_ui;
  g_ui = ui;
  return previous;
}

UserInterface* CurrentUserInterface() { return g_ui; }

}  // namespace platform
