// The common selections of documents, the same on every backend: a registry of six documents
// around today and the documents each selection must give, in the default order.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "process.h"

namespace host_testing {

// A day relative to today in the registry's form, with a time of day when given.
inline std::string DayFromToday(int offset, const std::string& time = "") {
  return platform::AnsiToUtf8(platform::FormatDateTime(
             "yyyy-mm-dd", platform::TDateTime(platform::Date().Value() + offset))) +
         (time.empty() ? "" : " " + time);
}

// 1 closed late; 2 open, due today, registered at 10:30; 3 open, due yesterday at 23:59; 4 open
// without a deadline (the sheet shows it overdue); 5 open, due tomorrow; 6 open, overdue, without
// a registration date.
inline std::string SelectionRegistry() {
  return "CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_dtzav DATETIME, "
         "doc_dtEnd DATETIME, doc_dtClose DATETIME);"
         "INSERT INTO documents VALUES (1, '2024-01-10', '2024-01-20', '2024-01-21 09:00');"
         "INSERT INTO documents VALUES (2, '2024-01-15 10:30', '" +
         DayFromToday(0) +
         "', NULL);"
         "INSERT INTO documents VALUES (3, '2024-01-31', '" +
         DayFromToday(-1, "23:59") +
         "', NULL);"
         "INSERT INTO documents VALUES (4, '2024-02-01', NULL, NULL);"
         "INSERT INTO documents VALUES (5, '2024-02-29', '" +
         DayFromToday(1) +
         "', NULL);"
         "INSERT INTO documents VALUES (6, NULL, '2024-01-01', NULL);";
}

// The doc_id of every record that the stand-in plug-in's "dump" printed.
inline std::vector<int> DumpedIds(const std::string& out) {
  std::vector<int> ids;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("record doc_id=", 0) == 0) ids.push_back(std::stoi(line.substr(14)));
  return ids;
}

// Runs every selection on the registry `db` (a file or a server) through the stand-in plug-in.
inline void ExpectSelections(const std::string& db, const std::string& plugin,
                             const std::string& output) {
  const struct {
    std::vector<std::string> args;
    std::vector<int> ids;
  } cases[] = {
      {{}, {1, 2, 3, 4, 5, 6}},
      {{"--from", "2024-01-15"}, {2, 3, 4, 5}},
      // The last day counts up to its end, a time of day included.
      {{"--to", "15.01.2024"}, {1, 2}},
      {{"--from", "2024-01-15", "--to", "2024-01-31"}, {2, 3}},
      {{"--from", "29.02.2024", "--to", "29.02.2024"}, {5}},
      {{"--unfinished"}, {2, 3, 4, 5, 6}},
      // As the sheet colours them: due today is in time, yesterday 23:59 is overdue.
      {{"--overdue"}, {3, 4, 6}},
      {{"--overdue", "--from", "01.02.2024"}, {4}},
      {{"--unfinished", "--overdue"}, {3, 4, 6}},
      {{"--unfinished", "--to", "2024-01-31"}, {2, 3}},
      {{"--from", "2024-03-01"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {Docreg(), "export",  "--plugin", plugin,     "--db",
                                     db,       "--title", "dump",     "--output", output};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = RunProcess(args);
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    EXPECT_EQ(DumpedIds(run.out), c.ids) << name << run.err;
  }
}

}  // namespace host_testing
