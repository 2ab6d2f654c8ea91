/*
 * Tells the one installed listener when a save starts and ends, by an object's lifetime.
 */
#include "platform/files.h"

#include <utility>

namespace platform {
namespace {
SaveListener* save_listener = nullptr;
}  // namespace

SaveListener::~SaveListener() = default;

SaveListener* SetSaveListener(SaveListener* listener) {
  return std::exchange(save_listener, listener);
}

// Keeps its own pointer: the listener must outlive this object, even if replaced meanwhile.
SaveUnderWay::SaveUnderWay(const std::string& path) : listener_(save_listener) {
  if (listener_) listener_->SaveStarted(path);
}

SaveUnderWay::~SaveUnderWay() {
  if (listener_) listener_->SaveEnded();
}

}  // namespace platform
