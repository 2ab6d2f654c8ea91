// A register export as the host runs it: a documents dataset, a query service that answers the
// open-tasks queries from a table, a scripted dialog, a fixed clock, and the plug-in loaded from
// the build. After an export the workbook stays open in the spreadsheet application, which is
// where the tests read the sheet back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/excel.h"
#include "platform/exceptions.h"
#include "platform/memdataset.h"
#include "platform/sysutils.h"
#include "tests/support/excel_journal.h"
#include "tests/support/plugin_loader.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

using platform::AnsiString;
using platform::TDateTime;
using platform::TFieldType;
using platform::TValue;

// A date given alone means midnight, so At(2024, 3, 5) lies ten hours before the fixture's clock;
// the deadline tests rely on that.
inline TDateTime At(int y, int m, int d, int h = 0, int n = 0) {
  return platform::EncodeDateTime({y, m, d}, {h, n, 0, 0});
}

// Head and tail enclose the document's identifier: id 5 gives "(res_id =5) and (r.data_ans is
// null)". OpenQuery matches both character by character, even the double space before "from", so a
// change of wording in the exporter has to be repeated here.
inline const std::string kTasksSqlHead =
    "select r.res_resname,r.data_req,r.res_txt_req,r.res_enddate,r.res_c2  from resols r where "
    "(res_id =";
inline const std::string kTasksSqlTail = ") and (r.data_ans is null)";

// One open task: name, requested, text, due, mark.
struct Task {
  TValue name, requested, text, due, mark;
};

// Answers the open-tasks query of a document from `tasks`; records every SQL text.
class TasksService : public platform::TQueryService {
 public:
  std::map<std::int64_t, std::vector<Task>> tasks;
  std::vector<std::string> sql;  // UTF-8
  int closes = 0;
  bool answer_nothing = false;  // OpenQuery returns no dataset
  bool short_result = false;    // results with fewer columns than the query asks for

  // The caller gets a bare pointer to a dataset the service keeps, valid until CloseQuery. One
  // result is held at a time, so each open needs its close before the next. An id without an entry
  // in `tasks` gives an empty result.
  platform::TDataSet* OpenQuery(const AnsiString& name, const AnsiString& text, int flag) override {
    sql.push_back(platform::AnsiToUtf8(text));
    EXPECT_EQ(name, AnsiString("rbAddInfo"));
    EXPECT_EQ(flag, 1);
    EXPECT_FALSE(result_) << "a query opened while another is open";
    if (answer_nothing) return nullptr;
    const std::string s = sql.back();
    // rfind with position 0 can match at the start only, so this tests the prefix. The length
    // check comes before compare because the unsigned subtraction would wrap around for a shorter
    // text.
    if (s.rfind(kTasksSqlHead, 0) != 0 || s.size() < kTasksSqlHead.size() + kTasksSqlTail.size() ||
        s.compare(s.size() - kTasksSqlTail.size(), kTasksSqlTail.size(), kTasksSqlTail) != 0)
      throw platform::EDatabaseError("unexpected SQL"_cp);
    const std::string id =
        s.substr(kTasksSqlHead.size(), s.size() - kTasksSqlHead.size() - kTasksSqlTail.size());
    std::vector<platform::TFieldDef> fields = {{"res_resname", TFieldType::ftString},
                                               {"data_req", TFieldType::ftDateTime},
                                               {"res_txt_req", TFieldType::ftString},
                                               {"res_enddate", TFieldType::ftDateTime},
                                               {"res_c2", TFieldType::ftString}};
    // Keeps the name, request date and text, so reading column 3 or 4 fails in the middle of a
    // row.
    if (short_result) fields.resize(3);
    result_ = std::make_unique<platform::TMemDataSet>(fields);
    for (const Task& t : tasks[std::stoll(id)]) {
      std::vector<TValue> row = {t.name, t.requested, t.text, t.due, t.mark};
      row.resize(fields.size());
      result_->AppendRecord(row);
    }
    return result_.get();
  }
  void CloseQuery(const AnsiString& name) override {
    EXPECT_EQ(name, AnsiString("rbAddInfo"));
    ++closes;
    result_.reset();
  }

 private:
  std::unique_ptr<platform::TMemDataSet> result_;
};

// One document of the register.
struct Document {
  // The defaults make an open document whose deadline, 20 March, is after the fixture's today:
  // silver with black text.
  TValue id = std::int64_t{1};
  TValue number = AnsiString("РД-01-1"_cp);
  TValue dated = At(2024, 1, 10);
  TValue from = AnsiString("Община Пловдив"_cp);
  TValue city = AnsiString("гр. Пловдив"_cp);
  TValue about = AnsiString("Искане за ремонт"_cp);
  TValue requested_by = AnsiString("Иван Петров"_cp);
  TValue deadline = At(2024, 3, 20);
  TValue closed;
  // This text does not show in the sheet: the column gets the open tasks and stays blank for a
  // document that has none.
  TValue tasks_field = AnsiString("ИН-7"_cp);
};

// Tests depend on the order: they retype index 0, erase index 8 and pop the last field to leave
// out the tasks.
inline const std::vector<platform::TFieldDef> kRegisterFields = {
    {"doc_id", TFieldType::ftInteger},       {"doc_idtxt", TFieldType::ftString},
    {"doc_dtzav", TFieldType::ftDate},       {"cfrom", TFieldType::ftString},
    {"cor_city", TFieldType::ftString},      {"doc_about", TFieldType::ftString},
    {"res_Request", TFieldType::ftString},   {"doc_dtEnd", TFieldType::ftDate},
    {"doc_dtClose", TFieldType::ftDateTime}, {"Regind_txt", TFieldType::ftString},
};

class RegisterTest : public ::testing::Test {
 protected:
  // Today is 5 March 2024, 10:00.
  RegisterTest() : clock_(At(2024, 3, 5, 10)) {
    // GetActiveObject could find an application left running in place of this test's, so that one
    // quits first. The destructor quits again while the members, and so the directory with the
    // saved file, still exist.
    QuitRunningApplication();
    ui_.answer = AnsiString(file_.c_str());
  }
  ~RegisterTest() override { QuitRunningApplication(); }

  // A dataset of the documents with the register's fields (or `fields`).
  std::unique_ptr<platform::TMemDataSet> DataSet(
      const std::vector<Document>& documents,
      const std::vector<platform::TFieldDef>& fields = kRegisterFields) {
    auto ds = std::make_unique<platform::TMemDataSet>(fields);
    for (const Document& d : documents) {
      // Keys are in lower case because the lookup below lowers each field name, so tests may spell
      // fields in capitals. A name outside these ten makes at() throw std::out_of_range.
      const std::map<std::string, TValue> values = {{"doc_id", d.id},
                                                    {"doc_idtxt", d.number},
                                                    {"doc_dtzav", d.dated},
                                                    {"cfrom", d.from},
                                                    {"cor_city", d.city},
                                                    {"doc_about", d.about},
                                                    {"res_request", d.requested_by},
                                                    {"doc_dtend", d.deadline},
                                                    {"doc_dtclose", d.closed},
                                                    {"regind_txt", d.tasks_field}};
      std::vector<TValue> row;
      row.reserve(fields.size());
      for (const platform::TFieldDef& f : fields)
        row.push_back(values.at(platform::AnsiToUtf8(platform::AnsiLowerCase(f.name))));
      ds->AppendRecord(row);
    }
    // The exporter reaches the query service through the tag, a plain pointer to a member of the
    // fixture; tests replace it to run without a service.
    ds->SetTag(&service_);
    return ds;
  }

  void Export(platform::TDataSet& data, const char* title = "Регистър") {
    const AnsiString title_cp = platform::Utf8ToAnsi(title);
    plugin_.SaveData(&data, 0, title_cp.c_str(), result_);
  }

  // The first sheet of the workbook the last export made.
  excel::ComPtr<excel::Worksheet> Sheet() {
    const auto app = platform::QueryInterface<excel::Application>(
        platform::GetActiveObject(excel::CLSID_Application));
    if (!app) throw std::runtime_error("no application running");
    const auto books = app->Workbooks();
    // Items count from 1, so Count() picks the newest workbook; those of earlier exports in the
    // same test stay open before it.
    return books->Item(books->Count())->Worksheets()->Item(1);
  }
  excel::ComPtr<excel::Range> Cell(const std::string& name) {
    const platform::WideString w = platform::Utf8ToWide(name);
    return Sheet()->Range(w, w);
  }
  // The cell's text in UTF-8; "" for an empty cell.
  std::string Text(const std::string& name) {
    // A cell holding a number also gives "", so an expected "1" proves that the export wrote text.
    const platform::OleVariant v = Cell(name)->Value2();
    return v.type() == platform::OleVariant::Type::kString ? platform::WideToUtf8(v.AsString())
                                                           : "";
  }
  std::int32_t Fill(const std::string& name) { return Cell(name)->Interior()->Color(); }
  std::int32_t FontColor(const std::string& name) { return Cell(name)->Font()->Color(); }

  // Order matters: file_ is built from dir_, and destruction runs backwards, so plugin_ goes
  // before the service, clock and dialog, and the directory goes last.
  TempDir dir_;
  const std::string file_ = dir_.File("register.xls");
  ScriptedUi ui_;
  FixedClock clock_;
  TasksService service_;
  LoadedPlugin plugin_;
  // Starts non-empty so that a test can see the export clear it.
  AnsiString result_ = "left over";
};

}  // namespace testing_support
