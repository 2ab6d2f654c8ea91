// docreg driving LibreOffice Calc, as a user runs it: the same registry exported through the
// engine and through a private headless office gives the same workbook to readers that nobody
// here wrote; the office leaves nothing behind; a user's close saves the rows so far; docreg
// talks to no other user's pipe; an office that stops answering or ends under the export ends
// it, with the rows written so far in the recovery file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "process.h"
#include "tests/support/read_back.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

using namespace std::chrono_literals;

// A file of /proc, "" when it cannot be read (its process ended meanwhile).
std::string ReadProc(const std::string& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// The process's arguments, and its parent.
std::vector<std::string> Arguments(pid_t pid) {
  std::istringstream in(ReadProc("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ParentOf(pid) == parent) children.push_back(pid);
  }
  return children;
}

// The socket of the office's pipe `name`, where LibreOffice puts it.
std::string PipeSocket(const std::string& name) {
  return "/tmp/OSL_PIPE_" + std::to_string(getuid()) + "_" + name;
}

// The names of the sockets that the process `pid` has open (/proc/PID/fd, /proc/net/unix).
std::vector<std::string> SocketsOf(pid_t pid) {
  std::vector<std::string> inodes, names;
  std::error_code ec;
  for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && fd != end;
       fd.increment(ec)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(fd->path(), unreadable).string();
    if (!unreadable && target.rfind("socket:[", 0) == 0)
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::istringstream table(ReadProc("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string field, inode, path;
    for (int i = 0; i < 6 && fields >> field; ++i) {
    }
    if (fields >> inode >> path && std::count(inodes.begin(), inodes.end(), inode))
      names.push_back(path);
  }
  // A connection that a listener accepted bears the listener's name too.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The private office of the docreg `docreg` (the child of docreg's keeper, its own child), once it
// listens on its pipe: its process id, the pipe's name and the sockets it listens on; 0 when none
// comes within a minute.
struct RunningOffice {
  pid_t pid = 0;
  std::string pipe;
  std::vector<std::string> sockets;
};
RunningOffice OfficeOf(pid_t docreg) {
  const std::string accept = "--accept=pipe,name=";
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    for (const pid_t keeper : Children(docreg))
      for (const pid_t office : Children(keeper))
        for (const std::string& arg : Arguments(office)) {
          if (arg.rfind(accept, 0) != 0) continue;
          RunningOffice found{office, arg.substr(accept.size(), arg.find(';') - accept.size()),
                              SocketsOf(office)};
          if (std::count(found.sockets.begin(), found.sockets.end(), PipeSocket(found.pipe)))
            return found;
        }
  }
  return {};
}

// A second local user, made with useradd when missing; nullopt, with `why`, where the tests do not
// run as root (and cannot make one).
std::optional<passwd> OtherUser(std::string& why) {
  constexpr const char* kName = "docreg-other";
  if (const passwd* found = getpwnam(kName)) return *found;
  if (geteuid() != 0) {
    why = "a second local user is needed, and only root can make one (the tests run as uid " +
          std::to_string(geteuid()) + ")";
    return std::nullopt;
  }
  try {
    testing_support::RunCommand(std::string("useradd --system --no-create-home --home-dir ") +
                                "/nonexistent --shell /usr/sbin/nologin " + kName +
                                " 2>&1 || true");
  } catch (const std::exception&) {
  }
  if (const passwd* found = getpwnam(kName)) return *found;
  why = std::string("useradd could not make the user ") + kName;
  return std::nullopt;
}

// A socket at `path` that another user listens on, as a user squatting a pipe's name would:
// counts what reaches it until Received().
class StandIn {
 public:
  StandIn(const std::string& path, const passwd& user) : path_(path) {
    int ready[2], result[2];
    if (pipe(ready) != 0 || pipe(control_) != 0 || pipe(result) != 0)
      throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]), close(control_[1]), close(result[0]);
      if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0)
        _exit(2);
      Listen(ready[1], control_[0], result[1]);
    }
    close(ready[1]), close(control_[0]), close(result[1]);
    result_ = result[0];
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || ok != 1)
      throw std::runtime_error("the stand-in did not listen");
    close(ready[0]);
  }
  ~StandIn() {
    Received();
    unlink(path_.c_str());
  }

  // Ends the listener: the connections it was given, and the bytes that came over them.
  std::pair<int, long> Received() {
    if (pid_ > 0) {
      close(control_[1]);
      long counts[2] = {0, 0};
      [[maybe_unused]] const ssize_t n = read(result_, counts, sizeof counts);
      close(result_);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
      received_ = {static_cast<int>(counts[0]), counts[1]};
    }
    return received_;
  }

 private:
  // In the child, as the other user.
  [[noreturn]] void Listen(int ready, int control, int result) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const char ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                            chmod(path_.c_str(), 0777) == 0 && listen(fd, 5) == 0
                        ? 1
                        : 0;
    [[maybe_unused]] ssize_t n = write(ready, &ok, 1);
    long counts[2] = {0, 0};  // connections, bytes
    std::vector<int> open;
    for (;;) {
      std::vector<pollfd> watch{{control, POLLIN, 0}, {fd, POLLIN, 0}};
      for (const int c : open) watch.push_back({c, POLLIN, 0});
      if (poll(watch.data(), watch.size(), 60'000) <= 0 || watch[0].revents) break;
      if (watch[1].revents & POLLIN) open.push_back(accept(fd, nullptr, nullptr)), ++counts[0];
      for (std::size_t i = 2; i < watch.size(); ++i) {
        char buffer[4096];
        if (watch[i].revents && (n = read(watch[i].fd, buffer, sizeof buffer)) > 0) counts[1] += n;
      }
    }
    n = write(result, counts, sizeof counts);
    _exit(0);
  }

  std::string path_;
  pid_t pid_ = 0;
  int control_[2]{-1, -1};
  int result_ = -1;
  std::pair<int, long> received_{0, 0};
};

// Why LibreOffice cannot be driven here, or "" when it can.
std::string Unavailable() {
  if (!fs::exists(BuildDir() + "/libdoccalc.so"))
    return "docreg is built without libdoccalc.so: the LibreOffice SDK (libreoffice-dev) is "
           "missing, or this is the sanitizer build, which leaves the UNO library out";
  if (!fs::exists("/usr/lib/libreoffice/program/soffice.bin"))
    return "LibreOffice Calc is not installed (libreoffice-calc-nogui)";
  return "";
}

class CalcExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  void Sample(int documents) {
    const Finished made = RunProcess(
        {Docreg(), "sample", registry(), "--documents", std::to_string(documents), "--seed", "7"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string registry() const { return dir.File("registry.db"); }

  // docreg export through LibreOffice, headless, with this test's folder as its temporary one.
  std::vector<std::string> CalcExportArgs(const std::string& output, bool headless = true) {
    std::vector<std::string> args{Docreg(), "export",  "--db",     registry(),      "--output",
                                  output,   "--title", "Регистър", "--application", "libreoffice"};
    if (headless) args.push_back("--headless");
    return args;
  }
  EnvChanges CalcEnv(EnvChanges more = {}) {
    more.emplace("TMPDIR", dir.path().string());
    more.emplace("DOCREG_APPLICATION", std::nullopt);
    return more;
  }
  Finished ExportThroughCalc(const std::string& output) {
    return RunProcess(CalcExportArgs(output), "", CalcEnv());
  }

  // Nothing of the private office is left: no process that started in this folder, no profile,
  // no lock file beside the workbooks; of `office`, no folder of its pipe and none of its sockets.
  // What a keeper removes after docreg was killed goes within seconds.
  void ExpectNothingLeft(const RunningOffice& office = {}) {
    const std::string& pipe = office.pipe;
    std::vector<std::string> left;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;;
         std::this_thread::sleep_for(50ms)) {
      left.clear();
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string args = ReadProc(entry.path() / "cmdline");
        if (args.find(dir.path().string() + "/docreg-office-") != std::string::npos)
          left.push_back("a process: " + args);
      }
      for (const std::string& name : dir.List())
        if (name.rfind("docreg-office-", 0) == 0 || name.rfind(".~lock.", 0) == 0)
          left.push_back(name);
      const std::string pipe_folder = PipeSocket(pipe.substr(0, pipe.find('/')));
      if (!pipe.empty() && fs::exists(pipe_folder)) left.push_back(pipe_folder);
      for (const std::string& socket : office.sockets)
        if (fs::exists(fs::symlink_status(socket))) left.push_back(socket);
      if (left.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    EXPECT_THAT(left, testing::IsEmpty());
  }

  testing_support::TempDir dir;
};

// Calc keeps a carriage return inside a cell's text as a line break, which it writes as a line
// feed.
json Normalized(json cell) {
  if (cell["value"].is_string()) {
    std::string text = cell["value"];
    std::replace(text.begin(), text.end(), '\r', '\n');
    cell["value"] = text;
  }
  return cell;
}

// Column widths by 1-based column, from the readers' column ranges.
std::map<int, double> Widths(const json& sheet) {
  std::map<int, double> widths;
  for (const json& c : sheet["columns"])
    for (int i = c["first"].get<int>(); i <= std::min(c["last"].get<int>(), 12); ++i)
      widths[i] = c["width"].get<double>();
  return widths;
}

// A stored width is read back to the pixel, a seventh of a character.
constexpr double kOnePixel = 1.0 / 7 + 1e-6;

// Whether `text` is a date as the sheet shows one, DD.MM.YYYY.
bool IsDate(const std::string& text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i == 2 || i == 5 ? text[i] != '.' : !std::isdigit(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

// LibreOffice prints every date of `sheet` (read back from `workbook`) whole, none broken over
// two lines as in a column too narrow for it: each appears in the printed text as often as in
// the cells.
void ExpectDatesPrintWhole(const std::string& workbook, const json& sheet) {
  if (!testing_support::HaveLibreOffice() || !testing_support::HavePdfTools()) {
    std::cout << "not printed: LibreOffice or poppler-utils is missing\n";
    return;
  }
  const fs::path folder = fs::path(workbook).parent_path() / "printed";
  fs::create_directories(folder);
  const std::string pdf = testing_support::ConvertWithLibreOffice(workbook, "pdf", folder.string());
  const std::string text =
      testing_support::RunCommand("/usr/bin/pdftotext " + testing_support::ShellQuote(pdf) + " -");
  std::map<std::string, int> dates;
  for (const auto& [name, cell] : sheet["cells"].items())
    if (cell["value"].is_string() && IsDate(cell["value"])) ++dates[cell["value"]];
  ASSERT_FALSE(dates.empty());
  for (const auto& [d, count] : dates) {
    int printed = 0;
    for (std::size_t at = text.find(d); at != std::string::npos; at = text.find(d, at + 1))
      ++printed;
    EXPECT_GE(printed, count) << d;
  }
}

class Differential : public CalcExport, public ::testing::WithParamInterface<const char*> {};

TEST_P(Differential, SameWorkbookAsTheEngine) {
  const std::string ext = GetParam();
  Sample(60);
  const std::string engine = dir.File("engine" + ext);
  const std::string calc = dir.File("calc" + ext);
  const Finished e = RunProcess(
      {Docreg(), "export", "--db", registry(), "--output", engine, "--title", "Регистър"}, "",
      {{"DOCREG_APPLICATION", std::nullopt}});
  ASSERT_EQ(e.status, 0) << e.err;
  const Finished c = ExportThroughCalc(calc);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_THAT(c.err, HasSubstr("saved " + calc + " (60 documents)"));
  ExpectNothingLeft();

  const json a = testing_support::ReadBack(engine)["sheets"][0];
  const json b = testing_support::ReadBack(calc)["sheets"][0];
  // Cells: the same names, types, texts, and the same bold, font colour and size, fill,
  // borders, number format, alignment and wrap.
  std::vector<std::string> names_a, names_b;
  for (const auto& [name, cell] : a["cells"].items()) names_a.push_back(name);
  for (const auto& [name, cell] : b["cells"].items()) names_b.push_back(name);
  EXPECT_EQ(names_a, names_b);
  // The cells that a merge covers show nothing; their number format is not compared.
  ASSERT_EQ(a["merged"], json::array({"A1:J1"}));
  for (const auto& [name, cell] : a["cells"].items()) {
    if (!b["cells"].contains(name)) continue;
    json ours = Normalized(cell), theirs = Normalized(b["cells"][name]);
    if (name != "A1" && name.size() == 2 && name[1] == '1')
      ours["style"].erase("format"), theirs["style"].erase("format");
    EXPECT_EQ(ours, theirs) << name;
  }
  EXPECT_EQ(a["merged"], b["merged"]);
  // The rows whose height the run sets: the data rows.
  int custom = 0;
  for (const auto& [row, r] : a["rows"].items()) {
    if (!r["custom"]) continue;
    ++custom;
    ASSERT_TRUE(b["rows"].contains(row)) << row;
    EXPECT_NEAR(r["height"].get<double>(), b["rows"][row]["height"].get<double>(), 0.1) << row;
  }
  EXPECT_EQ(custom, 60);
  // Widths: the bridge fits the columns as the engine does, within the pixel that the readers
  // round a stored width to. The deadline column holds its dates: 10 characters and the margin.
  const auto wa = Widths(a), wb = Widths(b);
  double largest = 0;
  for (const auto& [column, width] : wa) {
    ASSERT_TRUE(wb.count(column)) << column;
    largest = std::max(largest, std::abs(width - wb.at(column)));
    EXPECT_NEAR(wb.at(column), width, kOnePixel) << "column " << column;
  }
  EXPECT_GE(wb.at(8), 11 - kOnePixel);
  // Printing: orientation, paper, margins, footer, title rows, the filter's range. Not the frozen
  // panes: LibreOffice's Excel filters take them from a view on the screen, which a headless
  // office cannot show (README).
  json print_a = testing_support::PrintSettings(engine),
       print_b = testing_support::PrintSettings(calc);
  for (json* p : {&print_a, &print_b}) p->erase("freeze"), p->erase("max_width");
  EXPECT_EQ(print_a, print_b);
  std::cout << "largest column width difference (" << ext << "): " << largest << " characters\n";
  RecordProperty("largest_width_difference", std::to_string(largest));
  ExpectDatesPrintWhole(calc, b);
}

INSTANTIATE_TEST_SUITE_P(Formats, Differential, ::testing::Values(".xls", ".xlsx"),
                         [](const auto& format) { return std::string(format.param + 1); });

// AutoFit through Calc measures the texts as the engine does, on texts that show each rule: a
// wrapped text longer than its column narrows it to its widest line (the subject, four words of
// 12 letters a line at width 60), a wrapped word longer than its column leaves it as it is (the
// correspondent), a bold caption counts wider than its letters (the requester's), and the
// merged title, longer than any column, does not count at all.
TEST_F(CalcExport, AutoFitMeasuresAsTheEngine) {
  Sample(5);
  std::string subject, word, title;
  for (int i = 0; i < 12; ++i) subject += std::string(i ? " " : "") + "абвгдежзийкл";
  for (int i = 0; i < 70; ++i) word += "щ";
  for (int i = 0; i < 15; ++i) title += "Заглавие ";
  const std::string query = "SELECT doc_id, doc_idtxt, doc_dtzav, '" + word +
                            "' AS cfrom, cor_city, '" + subject +
                            "' AS doc_about, 'Иван' AS res_Request, doc_dtEnd, doc_dtClose, "
                            "Regind_txt FROM documents ORDER BY doc_id";
  std::map<int, double> widths[2];
  const char* applications[2] = {"engine", "libreoffice"};
  for (int i = 0; i < 2; ++i) {
    const std::string out = dir.File(std::string(applications[i]) + ".xls");
    std::vector<std::string> args{
        Docreg(), "export",  "--db", registry(),      "--query",       query,       "--output",
        out,      "--title", title,  "--application", applications[i], "--headless"};
    if (i == 0) args.pop_back();
    const Finished run = RunProcess(args, "", CalcEnv());
    ASSERT_EQ(run.status, 0) << run.err;
    widths[i] = Widths(testing_support::ReadBack(out)["sheets"][0]);
  }
  ExpectNothingLeft();
  for (const auto& [column, width] : widths[0])
    EXPECT_NEAR(widths[1][column], width, kOnePixel) << "column " << column;
  EXPECT_NEAR(widths[1][6], 4 * 12 + 3 + 1, kOnePixel);  // F, narrowed
  EXPECT_NEAR(widths[1][4], 60, kOnePixel);              // D, kept
  EXPECT_NEAR(widths[1][7], 16 * 1.1 + 1, kOnePixel);    // G, "Заявил документа"
  EXPECT_LT(widths[1][1], 20);                           // A, not the title
}

// The office keeps a text longer than a cell holds whole in its sheet, but writes its first
// 32,767 characters into the file, as the engine does: the run tells it as the engine's does.
TEST_F(CalcExport, ATextLongerThanACellHoldsIsToldAsWithTheEngine) {
  Sample(3);
  const Finished tasks = RunProcess(
      {"/usr/bin/python3", "-c",
       "import sqlite3, sys\n"
       "db = sqlite3.connect(sys.argv[1])\n"
       "db.executemany(\"INSERT INTO resols (res_id, res_resname, data_req, res_txt_req, "
       "res_enddate, res_c2) VALUES (2, 'Мария Колева', '2026-01-01', ?, '2026-12-01', 'F')\", "
       "[('Задача %d' % i,) for i in range(3000)])\n"
       "db.commit()\n",
       registry()});
  ASSERT_EQ(tasks.status, 0) << tasks.err;
  for (const char* ext : {".xls", ".xlsx"}) {
    const std::string out = dir.File(std::string("calc") + ext);
    const Finished c = ExportThroughCalc(out);
    EXPECT_EQ(c.status, 3) << c.err;
    EXPECT_THAT(c.err, HasSubstr("document 2, column I (Regind_txt) kept 32767 of its"));
    const std::string text = testing_support::ReadBack(out)["sheets"][0]["cells"]["I5"]["value"];
    // Characters, not bytes: those that do not continue a UTF-8 sequence.
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }),
              32767)
        << ext;
  }
  ExpectNothingLeft();
}

TEST_F(CalcExport, UserCloseSavesTheRowsSoFar) {
  if (!fs::exists("/usr/lib/python3/dist-packages/uno.py"))
    GTEST_SKIP() << "python3-uno is not installed: no client to close the workbook with";
  Sample(400);
  const std::string out = dir.File("closed.xls");
  Finished run;
  std::thread exporting([&] { run = ExportThroughCalc(out); });
  std::string closed;
  try {
    closed = testing_support::RunCommand("/usr/bin/python3 " +
                                         testing_support::ShellQuote(DOCREG_CLOSE_CLIENT) + " " +
                                         testing_support::ShellQuote(out) + " 30");
  } catch (const std::exception& e) {
    closed = e.what();
  }
  exporting.join();
  // The office held the close back for docreg; the before-close handler saved and closed the
  // workbook between two rows; the run ended with the error of its next call.
  EXPECT_THAT(closed, HasSubstr("vetoed"));
  EXPECT_EQ(run.status, 1) << run.err;
  const json sheet = testing_support::ReadBack(out, false)["sheets"][0];
  int rows = 0;
  while (sheet["cells"].contains("A" + std::to_string(4 + rows))) ++rows;
  EXPECT_GE(rows, 30);
  EXPECT_LT(rows, 400);
  ExpectNothingLeft();
}

// docreg's Ctrl-C is the user closing the workbook in front: the office's workbook is saved as it
// stands and closed, and the export stops.
TEST_F(CalcExport, CtrlCStopsWithTheRowsSoFar) {
  Sample(400);
  const std::string out = dir.File("stopped.xlsx");
  Terminal t({Docreg(), "export", "--db", registry(), "--output", out, "--application",
              "libreoffice", "--headless"},
             {{"TMPDIR", dir.path().string()}, {"DOCREG_APPLICATION", std::nullopt}});
  ASSERT_TRUE(t.WaitFor(" of 400 documents (", std::chrono::seconds(60))) << t.Output();
  t.Type("\x03");
  EXPECT_EQ(t.Wait(), 130) << t.Output();
  EXPECT_THAT(t.Output(), testing::ContainsRegex(
                              "the export stopped at your request after [0-9]+ of 400 documents; "
                              "the partial workbook is " +
                              out));
  const json sheet = testing_support::ReadBack(out, false)["sheets"][0];
  EXPECT_TRUE(sheet["cells"].contains("A4"));
  EXPECT_FALSE(sheet["cells"].contains("A403"));
  ExpectNothingLeft();
}

// The private office's pipe lies in a folder that docreg made for it alone, under a name that
// nobody can know before: no other user can take the name first, nor connect.
TEST_F(CalcExport, PrivateOfficeListensInAFolderOfItsOwn) {
  Sample(400);
  Background run(CalcExportArgs(dir.File("own.xls")), CalcEnv());
  const RunningOffice office = OfficeOf(run.pid());
  ASSERT_NE(office.pid, 0) << run.Err();
  EXPECT_THAT(office.pipe, testing::MatchesRegex("docreg-[0-9a-f]{16}/office"));
  // Its own pipe and LibreOffice's single-instance one, which a killed office would leave.
  EXPECT_EQ(office.sockets.size(), 2u) << testing::PrintToString(office.sockets);
  struct stat folder {};
  ASSERT_EQ(lstat(PipeSocket(office.pipe.substr(0, office.pipe.find('/'))).c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, getuid());
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(run.Wait().status, 0) << run.Err();
  ExpectNothingLeft(office);
}

// Another user at the pipe of the user's LibreOffice on the desktop: docreg refuses at once,
// naming that user, and sends it nothing. One test for every kind of squat, as they all take the
// one name.
TEST_F(CalcExport, AnotherUsersPipeIsRefusedWithNothingSent) {
  std::string why;
  const std::optional<passwd> other = OtherUser(why);
  if (!other) GTEST_SKIP() << why;
  const std::string desktop_pipe = PipeSocket("docreg-" + std::to_string(getuid()));
  if (fs::exists(fs::symlink_status(desktop_pipe)))
    GTEST_SKIP() << desktop_pipe << " exists: this user's LibreOffice may be listening there";
  Sample(5);
  // Their socket in the folder of the test, for a link to it.
  fs::permissions(dir.path(), fs::perms::all);
  enum class Squat { kSocket, kOwnSocketTheirListener, kLinkToTheirSocket, kOtherPipeName };
  // Another of the user's pipe names, as the office's own start uses: not connected to, but an
  // office started now would talk to it.
  const std::string office_pipe =
      PipeSocket("SingleOfficeIPC_docreg-test-" + dir.path().filename().string());
  const struct {
    Squat squat;
    std::string says;
  } cases[] = {
      {Squat::kSocket, "LibreOffice's pipe " + desktop_pipe + " belongs to user docreg-other"},
      {Squat::kOwnSocketTheirListener, "the process listening on LibreOffice's pipe " +
                                           desktop_pipe + " belongs to user docreg-other"},
      {Squat::kLinkToTheirSocket, "is not LibreOffice's pipe"},
      {Squat::kOtherPipeName,
       "LibreOffice's pipe " + office_pipe + " belongs to user docreg-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const bool link = c.squat == Squat::kLinkToTheirSocket;
    const std::string theirs = link                               ? dir.File("theirs")
                               : c.squat == Squat::kOtherPipeName ? office_pipe
                                                                  : desktop_pipe;
    std::pair<int, long> received;
    Finished run;
    {
      StandIn listener(theirs, *other);
      if (c.squat == Squat::kOwnSocketTheirListener) {
        ASSERT_EQ(chown(theirs.c_str(), getuid(), static_cast<gid_t>(-1)), 0);
      }
      if (link) fs::create_symlink(theirs, desktop_pipe);
      run = RunProcess(CalcExportArgs(dir.File("refused.xls"), false), "", CalcEnv());
      if (link) fs::remove(desktop_pipe);
      received = listener.Received();
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_EQ(received.second, 0) << "bytes reached the other user";
    // Only the listener's credentials need a connection (one for each of the plug-in's tries),
    // dropped at once.
    if (c.squat == Squat::kOwnSocketTheirListener)
      EXPECT_GE(received.first, 1);
    else
      EXPECT_EQ(received.first, 0);
  }
}

// An office that stops answering or ends under the export ends it, promptly, as failed: the
// rows written so far are in the recovery file (docreg's engine kept a copy of them), the file
// chosen is as it was before (here: absent), and nothing of the office is left.
struct FaultCase {
  const char* name;
  int office_signal;  // sent to the office once rows are written
  int docreg_signal;  // then sent to docreg; 0 for none
  const char* time_limit;
  int status;
  const char* says;  // nullptr: docreg was killed and says nothing
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class OfficeFault : public CalcExport, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OfficeFault, EndsTheExportWithTheRowsInTheRecoveryFile) {
  const FaultCase& c = GetParam();
  Sample(2000);
  const std::string out = dir.File("fault.xls");
  EnvChanges env;
  if (*c.time_limit) env.emplace("DOCREG_OFFICE_TIMEOUT", c.time_limit);
  Background run(CalcExportArgs(out), CalcEnv(env));
  // Rows go in once the workbook was first saved, by the office that stays (the first one to
  // start with a new profile ends to be started again).
  for (int i = 0; i < 1200 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
  const RunningOffice office = OfficeOf(run.pid());
  ASSERT_NE(office.pid, 0) << run.Err();
  std::this_thread::sleep_for(500ms);
  kill(office.pid, c.office_signal);
  if (c.docreg_signal) run.Signal(c.docreg_signal);
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, c.status) << end.err;
  ExpectNothingLeft(office);
  if (!c.says) return;
  // A signal may come while docreg waits for the stopped office (which it then gives up), or
  // between two calls (the close then goes to the workbook, whose save the office cannot make):
  // either way the run ends as stopped, told as such.
  if (c.docreg_signal)
    EXPECT_THAT(end.err, testing::AnyOf(HasSubstr(c.says),
                                        HasSubstr("the export stopped at your request after")));
  else
    EXPECT_THAT(end.err, HasSubstr(c.says));
  EXPECT_THAT(end.err, testing::Not(HasSubstr("holds the rows written until then")));
  EXPECT_THAT(end.err, HasSubstr("the incomplete " + out + " was removed"));
  EXPECT_FALSE(fs::exists(out));
  const std::string recovered = dir.File("fault.recovered.xls");
  EXPECT_THAT(end.err, HasSubstr("what it holds is in " + recovered));
  const json sheet = testing_support::ReadBack(recovered, false)["sheets"][0];
  EXPECT_TRUE(sheet["cells"].contains("A4")) << "no row survived";
  EXPECT_FALSE(sheet["cells"].contains("A2003")) << "the export was not stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OfficeFault,
    ::testing::Values(FaultCase{"StoppedOfficeAndSigterm", SIGSTOP, SIGTERM, "", 128 + SIGTERM,
                                "LibreOffice's process is stopped"},
                      FaultCase{"StoppedOfficeAndSigint", SIGSTOP, SIGINT, "", 128 + SIGINT,
                                "LibreOffice's process is stopped"},
                      FaultCase{"StoppedOfficeAndSighup", SIGSTOP, SIGHUP, "", 128 + SIGHUP,
                                "LibreOffice's process is stopped"},
                      FaultCase{"StoppedOfficePastTheTimeLimit", SIGSTOP, 0, "2", 1,
                                "LibreOffice did not answer within 2 seconds"},
                      FaultCase{"KilledOffice", SIGKILL, 0, "", 1,
                                "LibreOffice ended while the export was writing to it"},
                      FaultCase{"StoppedOfficeAndDocregKilled", SIGSTOP, SIGKILL, "", -SIGKILL,
                                nullptr}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(CalcExport, AnUnusableTimeLimitIsRefused) {
  Sample(5);
  const Finished run = RunProcess(CalcExportArgs(dir.File("never.xls")), "",
                                  CalcEnv({{"DOCREG_OFFICE_TIMEOUT", "a minute"}}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("DOCREG_OFFICE_TIMEOUT must be a whole number of seconds"));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace host_testing
