/*
 * Turns the JSON text of an export request into an ExportRequest, and that into command-line
 * options. Parsing takes the keys in turn and throws BadRequest at the first fault, so a caller
 * gets a whole request or none. Only the key names, the kinds of the values, the choice of format
 * and the lengths of title and dates are checked here; what a date says passes through unread.
 */
#include "host/serve/export_request.h"

#include <nlohmann/json.hpp>

#include "host/registry/i18n.h"

namespace host::serve {

// Counts the bytes that do not continue a character (10xxxxxx in binary): the two bytes D0 AF of a
// Cyrillic letter count as one.
std::size_t Utf8Characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

ExportRequest ParseExportRequest(std::string_view body) {
  ExportRequest r;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return r;
  // Without exceptions: a body that is no JSON is a discarded value. The parser checks that the
  // texts are UTF-8.
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    throw BadRequest(Tr("the request is not a JSON object"));
  const auto text = [](const nlohmann::json& value, const std::string& key) {
    if (!value.is_string()) throw BadRequest(Fill(Tr("\"{}\" takes a text"), {key}));
    return value.get<std::string>();
  };
  const auto flag = [](const nlohmann::json& value, const std::string& key) {
    if (!value.is_boolean()) throw BadRequest(Fill(Tr("\"{}\" takes true or false"), {key}));
    return value.get<bool>();
  };
  // 32 bytes pass and 33 are refused; whether they make a date is left to the export.
  const auto date = [&](const nlohmann::json& value, const std::string& key) {
    std::string d = text(value, key);
    if (d.size() > kMaxDateBytes) throw BadRequest(Fill(Tr("\"{}\" takes a date"), {key}));
    return d;
  };
  for (const auto& [key, value] : json.items()) {
    if (key == "format") {
      r.format = text(value, key);
      if (r.format != "xls" && r.format != "xlsx")
        throw BadRequest(Fill(Tr("--format takes xls or xlsx, not '{}'"),
                              {r.format.size() > 16 ? r.format.substr(0, 16) + "..." : r.format}));
    } else if (key == "title") {
      r.title = text(value, key);
      if (Utf8Characters(r.title) > kMaxTitleCharacters)
        throw BadRequest(Fill(Tr("the title is longer than {} characters"),
                              {std::to_string(kMaxTitleCharacters)}));
    } else if (key == "from") {
      // null means no limit, the same as leaving the key out; the format, title and flag keys
      // refuse it.
      if (!value.is_null()) r.from = date(value, key);
    } else if (key == "to") {
      if (!value.is_null()) r.to = date(value, key);
    } else if (key == "unfinished") {
      r.unfinished = flag(value, key);
    } else if (key == "overdue") {
      r.overdue = flag(value, key);
    } else {
      throw BadRequest(
          Fill(Tr("unknown key \"{}\""), {key.size() > 32 ? key.substr(0, 32) + "..." : key}));
    }
  }
  return r;
}

std::vector<std::string> ExportArguments(const ExportRequest& request) {
  // "--option=value": a value that starts with a dash stays a value.
  std::vector<std::string> args;
  // An empty title adds no option, so "" and a missing title make the same arguments.
  if (!request.title.empty()) args.push_back("--title=" + request.title);
  if (request.from) args.push_back("--from=" + *request.from);
  if (request.to) args.push_back("--to=" + *request.to);
  if (request.unfinished) args.emplace_back("--unfinished");
  if (request.overdue) args.emplace_back("--overdue");
  return args;
}

}  // namespace host::serve
