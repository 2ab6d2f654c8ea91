// The automation value: one of empty, null, a truth value, a number, a Unicode text, or a
// one-dimensional array of such values with its own lower bound.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "platform/strings.h"

namespace platform {

class OleVariant;

struct VarArray {
  int lower = 0;
  std::vector<OleVariant> items;
};

class OleVariant {
 public:
  enum class Type { kEmpty, kNull, kBool, kInteger, kDouble, kString, kArray };

  OleVariant() = default;
  OleVariant(bool v) : value_(v) {}
  OleVariant(std::int32_t v) : value_(v) {}
  OleVariant(double v) : value_(v) {}
  OleVariant(WideString v) : value_(std::move(v)) {}
  OleVariant(const char16_t* v) : value_(WideString(v)) {}
  OleVariant(VarArray v) : value_(std::move(v)) {}
  static OleVariant Null();

  Type type() const { return static_cast<Type>(value_.index()); }
  bool IsEmpty() const { return type() == Type::kEmpty; }

  // The value as the asked type. A number converts to the other number type and to a truth value,
  // a truth value to a number (true is -1); everything else raises EOleException "Type mismatch".
  bool AsBool() const;
  std::int32_t AsInteger() const;
  double AsDouble() const;
  // The text; raises "Type mismatch" for anything that is not a text.
  const WideString& AsString() const;
  const VarArray& AsArray() const;
  VarArray& AsArray();
  // The text to fill in place: a value that is no text becomes an empty one first. A caller that
  // sets many values one after another keeps the text's storage instead of allocating anew.
  WideString& StringToFill();

  friend bool operator==(const OleVariant&, const OleVariant&) = default;

 private:
  struct NullTag {
    friend bool operator==(NullTag, NullTag) = default;
  };
  std::variant<std::monostate, NullTag, bool, std::int32_t, double, WideString, VarArray> value_;
};

inline bool operator==(const VarArray& a, const VarArray& b) {
  return a.lower == b.lower && a.items == b.items;
}

// A one-dimensional array with bounds low..high, all elements empty.
OleVariant VarArrayCreate(int low, int high);

}  // namespace platform
