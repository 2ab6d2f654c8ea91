// docreg serve's reading of what a client sends: the JSON body of a new export, and whole requests
// (method, path, headers, cookies, body) through the service's routes.
//
// Properties:
// - an export's body is read, or refused with a BadRequest that says why; what is read goes to
//   `docreg export` as options that the command line reads back to the same selection and title,
//   or refuses with its UsageError (no value is ever taken for another option);
// - a request gets an answer with a status the API uses and the page's security headers, and no
//   request without the clerk's password or session reaches an export (no 2xx on /api/exports);
// - the language is Bulgarian or English, and a download's Content-Disposition is printable ASCII.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "host/program/cli.h"
#include "host/registry/errors.h"
#include "host/serve/export_request.h"
#include "host/serve/exports.h"
#include "host/serve/service.h"

namespace {

using namespace host::serve;
using fuzzing::Check;

void CheckExportBody(std::string_view body) {
  ExportRequest request;
  try {
    request = ParseExportRequest(body);
  } catch (const BadRequest& e) {
    Check(*e.what() != '\0', "a refusal says why");
    return;
  }
  Check(request.format == "xls" || request.format == "xlsx", "the format is xls or xlsx");
  std::vector<std::string> args = ExportArguments(request);
  std::vector<const char*> argv = {"docreg", "export"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    const host::Command command =
        host::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    const auto* o = std::get_if<host::ExportOptions>(&command);
    Check(o != nullptr, "the options make an export");
    Check(o->title == request.title, "the title is the body's", body);
    Check(o->selection.unfinished == request.unfinished && o->selection.overdue == request.overdue,
          "the flags are the body's", body);
    Check(o->selection.from.has_value() == request.from.has_value() &&
              o->selection.to.has_value() == request.to.has_value(),
          "the dates are the body's", body);
    Check(!o->output && !o->db && !o->plugin && !o->open, "no other option is set", body);
  } catch (const host::UsageError& e) {
    Check(*e.what() != '\0', "a refusal says why");
  }
}

// A clerk anna with the password "pw".
class OneClerk final : public SignIn {
 public:
  Result Check(const std::string& user, const std::string& password) override {
    return user == "anna" && password == "pw" ? Result::kSignedIn : Result::kRefused;
  }
  bool AsClerk() const override { return false; }
};

Service& TheService() {
  // No export ever starts (at most 0 at once): the queue only fills, up to its bound.
  static ExportQueue* queue = [] {
    ExportQueueOptions o;
    o.program = "/bin/false";
    o.folder = std::filesystem::temp_directory_path() /
               ("docreg-fuzz-serve-" + std::to_string(::getpid()));
    o.at_once = 0;
    o.kept_per_clerk = 1u << 30;
    static const std::filesystem::path folder = o.folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return new ExportQueue(o);
  }();
  static Service* service =
      new Service(ServiceOptions{"registry", "", {}, {}}, std::make_unique<OneClerk>(), *queue,
                  [](const std::vector<std::string>& options) {
                    std::vector<const char*> argv = {"docreg", "export"};
                    for (const std::string& o : options) argv.push_back(o.c_str());
                    host::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
                  });
  return *service;
}

// The input's fields, each ended by a NUL: method, path, then header lines "name: value" (a name
// "cookie" gives cookies "a=b"), an empty field, and the rest is the body.
Request RequestOf(std::string_view input) {
  Request r;
  std::vector<std::string_view> fields;
  while (fields.size() < 20) {
    const std::size_t end = input.find('\0');
    if (end == std::string_view::npos) break;
    fields.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
    if (fields.size() > 2 && fields.back().empty()) break;
  }
  if (fields.size() > 0) r.method = fields[0];
  if (fields.size() > 1) r.path = fields[1];
  for (std::size_t i = 2; i < fields.size(); ++i) {
    const std::size_t colon = fields[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(fields[i].substr(0, colon));
    std::string value(fields[i].substr(colon + 1));
    if (name == "cookie") {
      const std::size_t eq = value.find('=');
      r.cookies.emplace_back(value.substr(0, eq),
                             eq == std::string::npos ? "" : value.substr(eq + 1));
    } else if (name == "authorization") {
      const std::size_t sep = value.find(' ');
      r.basic.emplace(value.substr(0, sep), sep == std::string::npos ? "" : value.substr(sep + 1));
    } else {
      r.headers.emplace_back(name, value);
    }
  }
  r.body = input;
  r.peer = "127.0.0.1";
  return r;
}

void CheckRequest(std::string_view input) {
  const Request request = RequestOf(input);
  const Response response = TheService().Handle(request);
  static constexpr int kStatuses[] = {200, 202, 204, 400, 401, 403, 404, 405, 409, 429, 503};
  Check(
      std::find(std::begin(kStatuses), std::end(kStatuses), response.status) != std::end(kStatuses),
      "a status the API uses");
  bool csp = false;
  for (const auto& [name, value] : response.headers) csp |= name == "Content-Security-Policy";
  Check(csp, "the security headers");
  const bool signed_in =
      request.basic && request.basic->first == "anna" && request.basic->second == "pw";
  if (request.path.starts_with("/api/exports") && !signed_in)
    Check(response.status >= 400, "no export without the password", input);
  if (response.file_fd >= 0) ::close(response.file_fd);
}

}  // namespace

// The first byte chooses the part; the rest is its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: CheckExportBody(input); break;
    case 1: CheckRequest(input); break;
    default: {
      const std::string language = LanguageOf(std::string(input));
      Check(language == "bg" || language == "en", "bg or en");
      for (const char c : ContentDisposition(std::string(input)))
        Check(c >= 0x20 && c < 0x7f, "a printable ASCII Content-Disposition");
    }
  }
  return 0;
}
