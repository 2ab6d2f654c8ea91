// A spreadsheet application server for tests: the real engine behind a layer that writes every
// automation call into a journal and can make a chosen call raise, or run an action (a user
// closing the workbook, say) just before it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "export/excel.h"

namespace testing_support {

class Journal {
 public:
  // Every call in order, as "Object.Member(arguments)": "Range(A4:I4).SetValue2([\"1\", \"x\"])",
  // "Application.SetVisible(0, False)". Texts are UTF-8 in double quotes.
  std::vector<std::string> calls;

  // The `k`-th call of `member` (counted from now, 1-based; "Range.SetValue2") raises
  // EOleException with `message`, and so does every later one when `from_then_on`.
  void FailCall(const std::string& member, int k, const std::string& message = "Injected failure",
                bool from_then_on = false);
  // Runs `action` just before the `k`-th call of `member` (counted from now) is made.
  void BeforeCall(const std::string& member, int k, std::function<void()> action);
  // How many calls of `member` the journal holds.
  int Count(std::string_view member) const;
  // The calls whose text starts with `prefix`.
  std::vector<std::string> Matching(std::string_view prefix) const;

  // Records a call and applies what was set up for it. `member` is "Object.Member".
  void Enter(const std::string& member, const std::string& text);

 private:
  struct Fault {
    int at;
    std::string message;
    bool from_then_on;
  };
  struct Action {
    int at;
    std::function<void()> run;
  };
  std::map<std::string, int, std::less<>> seen_;
  std::map<std::string, std::vector<Fault>, std::less<>> faults_;
  std::map<std::string, std::vector<Action>, std::less<>> actions_;
};

// While it exists, the application's class id is answered by the engine (libdocsheets.so beside
// the runtime) wrapped in `journal`, and the wrapped application is the running one. Starts with
// no application running and leaves none running.
class JournalServer {
 public:
  explicit JournalServer(Journal& journal);
  ~JournalServer();
  JournalServer(const JournalServer&) = delete;
  JournalServer& operator=(const JournalServer&) = delete;

  // The running (wrapped) application, or an empty reference.
  static excel::ComPtr<excel::Application> Running();
};

// Ends the running application, if any (its workbooks close unsaved).
void QuitRunningApplication();

}  // namespace testing_support
