/*
 * Reads automation values by asking the variant which alternative it holds. A reader tries its own
 * type first, then those it converts, and otherwise raises, so a text is never parsed as a number
 * and empty or null never reads as zero. References returned point into the value and must not
 * outlive its current alternative.
 */
#include "platform/variant.h"

#include <cmath>
#include <limits>

#include "platform/exceptions.h"

namespace platform {
namespace {

[[noreturn]] void TypeMismatch() { throw EOleException("Type mismatch"_cp); }

}  // namespace

OleVariant OleVariant::Null() {
  OleVariant v;
  v.value_ = NullTag{};
  return v;
}

bool OleVariant::AsBool() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b;
  if (const auto* i = std::get_if<std::int32_t>(&value_)) return *i != 0;
  if (const auto* d = std::get_if<double>(&value_)) return *d != 0;
  TypeMismatch();
}

std::int32_t OleVariant::AsInteger() const {
  if (const auto* i = std::get_if<std::int32_t>(&value_)) return *i;
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? -1 : 0;
  if (const auto* d = std::get_if<double>(&value_)) {
    // Halves go to the even neighbour in the default rounding mode: 2.5 gives 2, 3.5 gives 4.
    const double r = std::nearbyint(*d);
    // Negated so that a NaN, which fails both comparisons, raises too instead of reaching the
    // cast.
    if (!(r >= std::numeric_limits<std::int32_t>::min() &&
          r <= std::numeric_limits<std::int32_t>::max()))
      throw EOleException("Overflow"_cp);
    return static_cast<std::int32_t>(r);
  }
  TypeMismatch();
}

double OleVariant::AsDouble() const {
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  if (const auto* i = std::get_if<std::int32_t>(&value_)) return *i;
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? -1.0 : 0.0;
  TypeMismatch();
}

const WideString& OleVariant::AsString() const {
  if (const auto* s = std::get_if<WideString>(&value_)) return *s;
  TypeMismatch();
}

const VarArray& OleVariant::AsArray() const {
  if (const auto* a = std::get_if<VarArray>(&value_)) return *a;
  TypeMismatch();
}

VarArray& OleVariant::AsArray() {
  if (auto* a = std::get_if<VarArray>(&value_)) return *a;
  TypeMismatch();
}

// An existing text comes back with its old characters, so the caller must overwrite them.
WideString& OleVariant::StringToFill() {
  if (auto* s = std::get_if<WideString>(&value_)) return *s;
  return value_.emplace<WideString>();
}

OleVariant VarArrayCreate(int low, int high) {
  // An upper bound one below the lower is allowed and makes an empty array.
  if (high < low - 1) throw EOleException("Invalid array bounds"_cp);
  VarArray array;
  array.lower = low;
  array.items.resize(static_cast<std::size_t>(std::int64_t{high} - low + 1));
  return OleVariant(std::move(array));
}

}  // namespace platform
