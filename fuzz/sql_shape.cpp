// The SQL shapes of the host's query services, in both dialects, on any text.
//
// Properties, for a text that has a shape:
// - the shape's pieces with its literals are the original text: Match reads the text back as the
//   shape with exactly the literals Of took out;
// - the key is the shape with "?" for every literal;
// - the shape's text with other literals (any 64-bit values but negative ones, which are no
//   literal) is read by Of as the same shape with those literals, and Match agrees: changing a
//   literal never changes how the rest of the text is read.
// And for any second text, Match agrees with Of.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "host/registry/sql_shape.h"

namespace {

using fuzzing::Check;

void CheckDialect(const std::string& sql, const std::string& other,
                  const std::vector<std::int64_t>& values, host::SqlDialect dialect) {
  const std::optional<host::SqlShape> shape = host::SqlShape::Of(sql, dialect);
  if (!shape) return;
  {
    const std::vector<std::int64_t>& literals = shape->Literals();
    Check(!literals.empty());
    std::vector<std::int64_t> read;
    Check(shape->Match(sql, read) && read == literals);
    Check(shape->Key() == shape->Text([](int) { return std::string("?"); }));

    std::vector<std::int64_t> changed(literals.size());
    for (std::size_t i = 0; i < changed.size(); ++i)
      changed[i] = values.empty() ? 0 : values[i % values.size()];
    const std::string text = shape->Text(
        [&](int i) { return std::to_string(changed[static_cast<std::size_t>(i - 1)]); });
    const std::optional<host::SqlShape> again = host::SqlShape::Of(text, dialect);
    Check(again && again->Key() == shape->Key() && again->Literals() == changed);
    Check(shape->Match(text, read) && read == changed);
  }
  std::vector<std::int64_t> read;
  if (shape->Match(other, read)) {
    const std::optional<host::SqlShape> of = host::SqlShape::Of(other, dialect);
    Check(of && of->Key() == shape->Key() && of->Literals() == read);
  }
}

}  // namespace

// The input: the text, a NUL, a second text, a NUL, and bytes that make the other literals.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end_sql = std::min(input.find('\0'), size);
  const std::size_t end_other = std::min(input.find('\0', std::min(end_sql + 1, size)), size);
  const std::string sql(input.substr(0, end_sql));
  const std::string other(input.substr(std::min(end_sql + 1, size), end_other - end_sql - 1));
  FuzzedDataProvider rest(data + std::min(end_other + 1, size),
                          size - std::min(end_other + 1, size));
  std::vector<std::int64_t> values;
  while (rest.remaining_bytes() > 0 && values.size() < 4)
    values.push_back(rest.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX));
  CheckDialect(sql, other, values, host::SqlDialect::kSqlite);
  CheckDialect(sql, other, values, host::SqlDialect::kPostgres);
  return 0;
}
