// SaveBook for the engine's tests: records the path instead of writing a file.
#include "platform/exceptions.h"
#include "sheets/save.h"
#include "tests/sheets/engine_fixture.h"

namespace sheets_test {

FakeWriter& Writer() {
  static FakeWriter writer;
  return writer;
}

}  // namespace sheets_test

namespace sheets {

void SaveBook(const Book&, const std::string& path) {
  if (sheets_test::Writer().fail) throw platform::EOleException("The disk is full"_cp);
  sheets_test::Writer().paths.push_back(path);
}

}  // namespace sheets
