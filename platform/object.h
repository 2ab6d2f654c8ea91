// The root of the runtime's class tree, and the class reference that stands for a class itself
// where an operation of the class, not of an instance, is the receiver of a call.
#pragma once

namespace platform {

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject();
};

// Identifies a class at run time. A class with class-level handlers owns one constant instance of
// it; its address is the receiver of those handlers.
struct TMetaClass {
  const char* name;
};

}  // namespace platform
