#include "sheets/workbook.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/exceptions.h"
#include "platform/locale_text.h"
#include "sheets/save.h"
#include "sheets/sheet_objects.h"

namespace sheets {

OpenBook::OpenBook() {
  book.sheets.push_back(MakeSheet("Sheet1"));
  format_ids.emplace(book.number_formats.front(), 0);
}

OpenBook::~OpenBook() = default;

TextPipeline* OpenBook::TextAhead() {
  if (!text_ahead_tried) {
    text_ahead_tried = true;
    if (TextPipeline::Wanted()) {
      try {
        text_ahead = std::make_unique<TextPipeline>(book.texts);
      } catch (const std::system_error&) {
        // No thread to be had: the texts are stored as they come.
      }
    }
  }
  return text_ahead.get();
}

std::uint32_t OpenBook::FormatId(const std::string& code) {
  if (const auto it = format_ids.find(code); it != format_ids.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(book.number_formats.size());
  book.number_formats.push_back(code);
  format_ids.emplace(code, id);
  return id;
}

WorkbookObject::WorkbookObject(WorkbookOwner* owner, std::string name)
    : owner_(owner), name_(std::move(name)), open_(std::make_unique<OpenBook>()) {}

void WorkbookObject::CheckOpen() {
  if (!open_) throw platform::EOleException("The workbook has been closed"_cp);
}

OpenBook& WorkbookObject::Open() {
  CheckOpen();
  if (open_->text_ahead && !open_->text_ahead->Settled()) open_->text_ahead->Settle(open_->book);
  return *open_;
}

const OpenBook& WorkbookObject::Read() { return Open(); }

OpenBook& WorkbookObject::Edit() {
  OpenBook& open = Open();
  saved_ = false;
  return open;
}

OpenBook& WorkbookObject::EditCells() {
  CheckOpen();
  saved_ = false;
  return *open_;
}

platform::WideString WorkbookObject::Name() {
  BeginCall();
  Open();
  return platform::Utf8ToWide(name_);
}

platform::WideString WorkbookObject::FullName(excel::Lcid) {
  BeginCall();
  Open();
  return path_.empty() ? platform::Utf8ToWide(name_) : platform::WideFileName(path_);
}

bool WorkbookObject::Saved(excel::Lcid) {
  BeginCall();
  Open();
  return saved_;
}

ComPtr<excel::Worksheets> WorkbookObject::Worksheets() {
  BeginCall();
  Open();
  return MakeWorksheets(ComPtr<WorkbookObject>(this));
}

void WorkbookObject::Write(const std::string& path) {
  SaveBook(Open().book, path);
  saved_ = true;
}

void WorkbookObject::SaveAs(const platform::WideString& filename, std::int32_t, excel::Lcid) {
  BeginCall();
  Open();
  // The access mode concerns sharing the file with other users, which this application does not
  // do; every mode writes the file the same way.
  if (filename.empty()) throw platform::EOleException("SaveAs needs a file name"_cp);
  // The system knows the file by its name in the locale's character set.
  const std::filesystem::path path = std::filesystem::absolute(platform::SystemFileName(filename));
  Write(path.string());
  path_ = path.string();
  name_ = platform::LocaleToUtf8(path.filename().string());
}

void WorkbookObject::Save(excel::Lcid) {
  BeginCall();
  Open();
  if (path_.empty())
    throw platform::EOleException("The workbook has never been saved: SaveAs chooses its file"_cp);
  Write(path_);
}

void WorkbookObject::Close(bool save_changes, excel::Lcid) {
  BeginCall();
  Open();
  if (save_changes && !path_.empty()) Write(path_);
  Discard();
}

std::uint32_t WorkbookObject::Advise(const ComPtr<excel::WorkbookEvents>& sink) {
  BeginCall();
  OpenBook& open = Open();
  if (!sink) throw platform::EOleException("Advise needs a sink"_cp);
  const std::uint32_t cookie = open.next_cookie;
  open.sinks.emplace_back(cookie, sink);
  ++open.next_cookie;
  return cookie;
}

void WorkbookObject::Unadvise(std::uint32_t cookie) {
  BeginCall();
  auto& sinks = Open().sinks;
  const auto it = std::find_if(sinks.begin(), sinks.end(),
                               [cookie](const auto& s) { return s.first == cookie; });
  if (it == sinks.end()) throw platform::EOleException("No connection has this cookie"_cp);
  // The sink's release may call back into the workbook: let go of it after the list is right.
  const ComPtr<excel::WorkbookEvents> leaving = std::move(it->second);
  sinks.erase(it);
}

const Book& WorkbookObject::Model() { return Open().book; }

void WorkbookObject::CloseByUser() {
  if (!open_) return;
  const ComPtr<WorkbookObject> self(this);
  excel::WordBool cancel = 0;
  const auto sinks = open_->sinks;
  for (const auto& [cookie, sink] : sinks) {
    if (!open_) return;  // a handler closed it
    const auto& now = open_->sinks;
    const bool connected = std::any_of(
        now.begin(), now.end(), [cookie = cookie](const auto& s) { return s.first == cookie; });
    if (!connected) continue;
    // An event cannot carry an error back to the user's action: a failing handler ends there,
    // and the close goes on with the flag as it stands.
    try {
      sink->BeforeClose(cancel);
    } catch (const std::exception&) {
    }
  }
  if (open_ && cancel == 0) Discard();
}

void WorkbookObject::Discard() {
  if (!open_) return;
  const ComPtr<WorkbookObject> self(this);
  std::unique_ptr<OpenBook> closing = std::move(open_);
  if (WorkbookOwner* owner = std::exchange(owner_, nullptr)) owner->WorkbookClosed(this);
  // Releasing the sinks and the model last: a sink's release may call back, and finds the
  // workbook closed.
  closing.reset();
}

}  // namespace sheets
