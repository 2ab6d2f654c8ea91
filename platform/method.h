// Method references: a receiver together with one of its class's operations, as the runtime's
// event properties hold them.
//
// A reference is assigned when it holds an operation. Two references are equal when they hold the
// same operation on the same receiver, so an event handler can be saved, replaced and given back
// exactly. A class-level operation has the class itself (its TMetaClass) as receiver.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/object.h"

namespace platform {

template <typename Signature>
class TMethod;

template <typename... Args>
class TMethod<void(Args...)> {
 public:
  // Unassigned.
  constexpr TMethod() = default;

  // The operation `Method` of `receiver`.
  template <auto Method, typename Receiver>
  static TMethod Bind(Receiver* receiver) {
    return TMethod(&Invoke<Method, Receiver>, receiver);
  }

  // The class-level operation `Function` with its class as receiver.
  template <void (*Function)(Args...)>
  static TMethod BindClass(const TMetaClass* cls) {
    return TMethod(&InvokeClass<Function>, const_cast<TMetaClass*>(cls));
  }

  bool Assigned() const { return code_ != nullptr; }
  explicit operator bool() const { return Assigned(); }

  // Calls the operation on its receiver. Calling an unassigned reference is a programming error.
  void operator()(Args... args) const { code_(data_, std::forward<Args>(args)...); }

  // The receiver (an object, or the TMetaClass of a class-level operation); nullptr if unassigned.
  void* Data() const { return data_; }

  friend bool operator==(const TMethod& a, const TMethod& b) {
    return a.code_ == b.code_ && a.data_ == b.data_;
  }

 private:
  using Code = void (*)(void*, Args...);

  TMethod(Code code, void* data) : code_(code), data_(data) {}

  template <auto Method, typename Receiver>
  static void Invoke(void* data, Args... args) {
    (static_cast<Receiver*>(data)->*Method)(std::forward<Args>(args)...);
  }

  template <void (*Function)(Args...)>
  static void InvokeClass(void*, Args... args) {
    Function(std::forward<Args>(args)...);
  }

  Code code_ = nullptr;
  void* data_ = nullptr;
};

}  // namespace platform
