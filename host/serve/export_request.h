// What a clerk asks of an export, read from the JSON body of POST /api/exports:
//
//   {"format": "xls"|"xlsx", "title": TEXT, "from": DATE, "to": DATE,
//    "unfinished": BOOL, "overdue": BOOL}
//
// Every key is optional, as on the command line; no other key is taken. The values go to the
// export as its command-line options, which check them and word their faults as the command line
// does.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host::serve {

// A request the service refuses with 400; what() is the message for the clerk.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExportRequest {
  std::string format = "xls";
  std::string title;
  std::optional<std::string> from, to;
  bool unfinished = false;
  bool overdue = false;
};

inline constexpr std::size_t kMaxTitleCharacters = 200;
inline constexpr std::size_t kMaxDateBytes = 32;

// The request in `body` (empty: every default). Raises BadRequest for a body that is no JSON
// object, an unknown key, a value of the wrong kind, a format other than xls and xlsx, a title
// longer than kMaxTitleCharacters.
ExportRequest ParseExportRequest(std::string_view body);

// The options of `docreg export` that make it (--format is given by the workbook's name).
std::vector<std::string> ExportArguments(const ExportRequest& request);

// The number of characters of the UTF-8 text `text`.
std::size_t Utf8Characters(std::string_view text);

}  // namespace host::serve
