// docreg with the real plug-in as clerks and scripts run it: the workbook's format from its name,
// the workbook on standard output, what it says and where, and the common selections of
// documents; the workbooks read back by readers that nobody here wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "locales.h"
#include "platform/strings.h"
#include "process.h"
#include "tests/support/read_back.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

std::string Head(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

constexpr const char* kXlsMagic = "\xD0\xCF\x11\xE0";  // a compound file
constexpr const char* kXlsxMagic = "PK\x03\x04";       // a zip package

// The number of documents in the first sheet of a workbook, as its reader sees it: the rows from
// the fourth whose column A holds their number ("1", "2", ...).
int DocumentRows(const std::string& path) {
  const json cells = testing_support::ReadBack(path, false)["sheets"][0]["cells"];
  int rows = 0;
  for (;;) {
    const std::string cell = "A" + std::to_string(4 + rows);
    if (!cells.contains(cell) || cells[cell]["value"] != std::to_string(rows + 1)) return rows;
    ++rows;
  }
}

class DocregCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(BuildDir() + "/KIVU_DRB.so"))
      GTEST_SKIP() << BuildDir() << "/KIVU_DRB.so is not built";
  }
  testing_support::TempDir dir;
};

TEST_F(DocregCommandLine, TheNameChoosesTheFormat) {
  const struct {
    const char* given;
    const char* written;
    const char* magic;
  } cases[] = {
      {"Register.XLSX", "Register.XLSX", kXlsxMagic},
      {"register.Xls", "register.Xls", kXlsMagic},
      {"register", "register.xls", kXlsMagic},  // the dialog's default extension
  };
  for (const auto& c : cases) {
    const Finished run = RunProcess({Docreg(), "export", "--output", dir.File(c.given)});
    ASSERT_EQ(run.status, 0) << c.given << run.err;
    const std::string file = dir.File(c.written);
    EXPECT_EQ(Head(file, 4), c.magic) << c.given;
    // The readers go by the extension in lower case.
    const std::string copy =
        dir.File("copy") + (std::string(c.magic) == kXlsxMagic ? ".xlsx" : ".xls");
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    EXPECT_EQ(DocumentRows(copy), 200) << c.given;
    fs::remove(file);
  }
  fs::remove(dir.File("copy.xls"));
  fs::remove(dir.File("copy.xlsx"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(DocregCommandLine, AnotherKindOfFileIsRefusedBeforeThePluginRuns) {
  for (const char* name : {"register.ods", "register.csv", "register.xlsx.bak"}) {
    const Finished run = RunProcess({Docreg(), "export", "--output", dir.File(name)});
    EXPECT_EQ(run.status, 2) << name;
    EXPECT_EQ(run.err, "docreg: cannot write " + dir.File(name) +
                           ": a workbook is FILE.xls (Excel 97-2003) or FILE.xlsx (Excel 2007 "
                           "and later) (see docreg --help)\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Runs `args` with standard output a pipe whose reader has gone away, as in `docreg ... | true`
// once `true` has ended.
Finished RunIntoAClosedPipe(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", "-c",
                             "import os, subprocess, sys\n"
                             "r, w = os.pipe()\n"
                             "os.close(r)\n"
                             "sys.exit(subprocess.call(sys.argv[1:], stdout=w))\n"});
  return RunProcess(args);
}

TEST_F(DocregCommandLine, TheWorkbookGoesToStandardOutput) {
  for (const std::string format : {"", "xls", "xlsx"}) {
    std::vector<std::string> args = {Docreg(), "export", "--output", "-"};
    if (!format.empty()) args.insert(args.end(), {"--format", format});
    const Finished run = RunProcess(args, "", {{"TMPDIR", dir.path().string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "docreg: Запис на документи в XLS -Меридан\n"
              "docreg: wrote the workbook to standard output (200 documents)\n");
    // Nothing is left of the file it was saved as first.
    EXPECT_TRUE(fs::is_empty(dir.path())) << format;
    const std::string ext = format.empty() ? "xls" : format;
    const std::string file = dir.File("piped." + ext);
    std::ofstream(file, std::ios::binary) << run.out;
    EXPECT_EQ(run.out.substr(0, 4), ext == "xlsx" ? kXlsxMagic : kXlsMagic) << format;
    EXPECT_EQ(DocumentRows(file), 200) << format;
    fs::remove(file);
  }
  // The system's name of standard output means the same.
  const Finished named = RunProcess({Docreg(), "export", "--output", "/dev/stdout", "--quiet"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out.substr(0, 4), kXlsMagic);
  EXPECT_FALSE(fs::exists("/dev/stdout.xls"));
}

TEST_F(DocregCommandLine, StandardOutputThatCannotTakeTheWorkbook) {
  // A terminal would only show garbage.
  Terminal t({Docreg(), "export", "--output", "-"});
  EXPECT_EQ(t.Wait(), 2) << t.Output();
  EXPECT_THAT(t.Output(), HasSubstr("docreg: --output - writes the workbook to standard output, "
                                    "which is a terminal here"));
  EXPECT_THAT(t.Output(), testing::Not(HasSubstr("Меридан")));
  // A reader that went away: an error, not a success and not a silent death.
  const Finished gone = RunIntoAClosedPipe({Docreg(), "export", "--output", "-"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err,
              HasSubstr("docreg: cannot write the workbook to standard output: Broken pipe\n"));
  EXPECT_THAT(gone.err, testing::Not(HasSubstr("wrote")));
}

TEST_F(DocregCommandLine, AClosedStandardOutputDoesNotStopAnExportToAFile) {
  const std::string out = dir.File("register.xls");
  const Finished run = RunIntoAClosedPipe({Docreg(), "export", "--output", out});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(DocumentRows(out), 200);
  // What goes to standard output tells in the status that it did not arrive.
  const Finished help = RunIntoAClosedPipe({Docreg(), "--help"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, "docreg: cannot write to standard output: Broken pipe\n");
}

TEST_F(DocregCommandLine, QuietTellsOnlyErrors) {
  const std::string out = dir.File("register.xls");
  Finished run = RunProcess({Docreg(), "export", "--quiet", "--output", out, "--title", "знак 中"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  run = RunProcess({Docreg(), "sample", "-q", dir.File("r.db"), "--documents", "3"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Errors are told, and a workbook saved with failures too.
  run = RunProcess({Docreg(), "export", "-q", "--db", dir.File("none.db"), "--output", out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "docreg: cannot open the registry " + dir.File("none.db") +
                         ": No such file or directory\n");
  testing_support::RunCommand("/usr/bin/python3 -c \"import sqlite3; sqlite3.connect('" +
                              dir.File("r.db") + "').execute('DROP TABLE resols')\"");
  run = RunProcess({Docreg(), "export", "-q", "--db", dir.File("r.db"), "--output", out});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_THAT(run.err, HasSubstr("queries of the plug-in failed"));
  EXPECT_THAT(run.err, HasSubstr("docreg: saved " + out + " (3 documents), but"));
}

// The pieces of a terminal's output that a carriage return or a line end begins, without the
// escape that clears the line.
std::vector<std::string> DrawnLines(const std::string& output) {
  std::vector<std::string> lines(1);
  for (char c : output) {
    if (c == '\r' || c == '\n')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  for (std::string& line : lines)
    if (line.rfind("\033[K", 0) == 0) line.erase(0, 3);
  return lines;
}

std::size_t Characters(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST_F(DocregCommandLine, ProgressFitsANarrowTerminalAndShowsTheSave) {
  const std::string db = dir.File("r.db");
  ASSERT_EQ(RunProcess({Docreg(), "sample", db, "--documents", "3000"}).status, 0);
  const std::string out = dir.File("a-register-with-a-long-name-to-cut.xlsx");
  Terminal t({Docreg(), "export", "--db", db, "--output", out}, {}, 40);
  ASSERT_EQ(t.Wait(), 0) << t.Output();
  bool saving = false;
  for (const std::string& line : DrawnLines(t.Output())) {
    const bool save = line.rfind("docreg: saving ", 0) == 0;
    // The progress stays on its line: never wider than the terminal less its last column.
    if (save || line.find(" documents (") != std::string::npos) {
      EXPECT_LE(Characters(line), 39u) << line;
    }
    // The name is cut, and says so.
    if (save) {
      saving = true;
      EXPECT_EQ(line.substr(line.size() - 3), "…") << line;
    }
  }
  EXPECT_TRUE(saving) << t.Output();
  EXPECT_THAT(t.Output(), HasSubstr("3000 of 3000 documents (100%)"));
}

// docreg speaks the language of the locale (LC_MESSAGES, LANGUAGE) in its character set
// (LC_CTYPE), and takes a file name as the bytes typed in that set: the file is created under
// those bytes, and shown as they are.
TEST_F(DocregCommandLine, SpeaksTheLocalesLanguageInItsCharacterSet) {
  if (TestLocales().empty()) GTEST_SKIP() << kNoTestLocales;
  const std::string out = dir.File("регистър.xls");
  const std::string english =
      "docreg: Запис на документи в XLS -Меридан\ndocreg: saved " + out + " (200 documents)\n";
  const std::string bulgarian =
      "docreg: Запис на документи в XLS -Меридан\ndocreg: записан е " + out + " (200 документа)\n";
  const struct {
    EnvChanges env;
    const char* charset;  // the terminal's: how the name is typed and everything is shown
    std::string err;      // in UTF-8
  } cases[] = {
      // The C locale has no characters of its own for the texts: they go out as they are.
      {{{"LC_ALL", "C"}}, "UTF-8", english},
      {{{"LANG", "bg_BG.UTF-8"}}, "UTF-8", bulgarian},
      {{{"LC_ALL", "bg_BG.CP1251"}}, "CP1251", bulgarian},
      // The system's own text (the plug-in's name) in the locale's set, docreg's in English.
      {{{"LANG", "bg_BG.CP1251"}, {"LC_MESSAGES", "C"}}, "CP1251", english},
      {{{"LANG", "bg_BG.UTF-8"}, {"LANGUAGE", "en"}}, "UTF-8", english},
  };
  for (const auto& c : cases) {
    const std::string typed = Encoded(out, c.charset);
    const Finished run = RunProcess({Docreg(), "export", "--output", typed}, "", InLocale(c.env));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, Encoded(c.err, c.charset)) << c.env.begin()->second.value_or("");
    EXPECT_EQ(DocumentRows(typed), 200);
    std::filesystem::remove(typed);
  }
  // A usage error, and --help, in the language and set of the terminal.
  Finished run = RunProcess({Docreg(), "export", "--output", dir.File("r.ods")}, "",
                            InLocale({{"LC_ALL", "bg_BG.CP1251"}}));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            Encoded("docreg: " + dir.File("r.ods") +
                    " не може да бъде записан: работната книга е ФАЙЛ.xls (Excel "
                    "97-2003) или ФАЙЛ.xlsx (Excel 2007 и по-нов) (вижте docreg --help)\n"));
  // The environment's choice of application, wrong, is told as docreg's own message.
  run = RunProcess({Docreg(), "export", "--output", dir.File("r.xls")}, "",
                   InLocale({{"LC_ALL", "bg_BG.CP1251"}, {"DOCREG_APPLICATION", "calc"}}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Encoded("docreg: DOCREG_APPLICATION приема engine или libreoffice, а не "
                             "„calc“\n"));
  run = RunProcess({Docreg(), "--help"}, "", InLocale({{"LC_ALL", "bg_BG.CP1251"}}));
  EXPECT_EQ(run.status, 0);
  // Translated, and within 80 columns too (one byte a character in Windows-1251).
  EXPECT_EQ(run.out.rfind(Encoded("Употреба:\n"), 0), 0u) << run.out;
  std::istringstream help(run.out);
  for (std::string line; std::getline(help, line);) EXPECT_LE(line.size(), 79u) << line;
}

// A name typed at the save prompt is taken as typed too, in Windows-1251 as in UTF-8; a name
// that the plug-in's code page cannot hold is refused there, and asked again.
TEST_F(DocregCommandLine, TheSavePromptTakesTheNameAsTyped) {
  if (TestLocales().empty()) GTEST_SKIP() << kNoTestLocales;
  for (const char* charset : {"CP1251", "UTF-8"}) {
    const std::string name = Encoded(dir.File("входящи"), charset);
    Terminal t({Docreg(), "export"}, InLocale({{"LC_ALL", "bg_BG." + std::string(charset)}}));
    const std::string prompt = Encoded("Име на файл (празно за отказ): ", charset);
    ASSERT_TRUE(t.WaitFor(prompt)) << t.Output();
    if (std::string(charset) == "UTF-8") {
      t.Type(dir.File("αβγ") + "\n");
      EXPECT_TRUE(t.WaitFor(dir.File("αβγ.xls") + " не може да бъде записан: името му съдържа "
                                                  "знаци, които липсват в Windows-1251."))
          << t.Output();
      ASSERT_TRUE(t.WaitFor(prompt)) << t.Output();
    }
    t.Type(name + "\n");
    EXPECT_EQ(t.Wait(), 0) << t.Output();
    EXPECT_THAT(t.Output(), HasSubstr(Encoded("записан е ", charset) + name + ".xls"));
    EXPECT_EQ(DocumentRows(name + ".xls"), 200) << charset;
  }
}

// The system's texts in a message (strerror, the loader's reason, SQLite's words) are readable
// in every locale: the C library gives them in the locale's set, and docreg converts them once.
TEST_F(DocregCommandLine, TheSystemsTextsAreReadableInEveryLocale) {
  if (TestLocales().empty()) GTEST_SKIP() << kNoTestLocales;
  if (!fs::exists("/usr/share/locale/bg/LC_MESSAGES/libc.mo"))
    GTEST_SKIP() << "the C library's Bulgarian texts are not installed (Debian's libc-l10n)";
  const std::string missing = dir.File("липсва.db");
  const std::string empty = dir.File("празен.db");
  const struct {
    std::vector<std::string> args;
    std::string said;  // in UTF-8
  } cases[] = {
      {{"--db", missing},
       "docreg: регистърът " + missing +
           " не може да бъде отворен: Няма такъв файл или директория"},
      {{"--plugin", dir.File("липсва.so")},
       "docreg: приставката " + dir.File("липсва.so") +
           " не може да бъде заредена: не може да се отвори файлът със споделения обект: Няма "
           "такъв файл или директория"},
      // SQLite's own words are English: readable all the same.
      {{"--db", empty},
       "docreg: регистърът " + empty + " не може да бъде прочетен: file is not a database"},
  };
  for (const char* charset : {"CP1251", "UTF-8"}) {
    std::ofstream(Encoded(empty, charset)) << "not a database, but a text as long as its header";
    for (const auto& c : cases) {
      std::vector<std::string> args = {Docreg(), "export", "--output", dir.File("r.xls")};
      for (const std::string& arg : c.args) args.push_back(Encoded(arg, charset));
      const Finished run =
          RunProcess(args, "", InLocale({{"LC_ALL", "bg_BG." + std::string(charset)}}));
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr(Encoded(c.said, charset))) << charset << ": " << run.err;
    }
  }
}

// Numbers are grouped as the locale groups them, in the messages and on the progress line: in
// Bulgarian with the narrow no-break space (a no-break space in Windows-1251, which lacks it), in
// English with a comma, in the C locale not at all.
TEST_F(DocregCommandLine, NumbersAreGroupedAsTheLocaleGroupsThem) {
  if (TestLocales().empty()) GTEST_SKIP() << kNoTestLocales;
  const std::string db = dir.File("r.db");
  const struct {
    EnvChanges env;
    const char* charset;
    std::string said;  // in UTF-8
  } cases[] = {
      {{{"LC_ALL", "bg_BG.UTF-8"}}, "UTF-8", "(12\u202F345 документа)"},
      {{{"LC_ALL", "bg_BG.CP1251"}}, "CP1251", "(12\u00A0345 документа)"},
      {{{"LC_ALL", "en_US.UTF-8"}}, "UTF-8", "(12,345 documents)"},
      {{{"LC_ALL", "C.UTF-8"}}, "UTF-8", "(12345 documents)"},
      // The numbers as the locale's LC_NUMERIC has them, whatever the language.
      {{{"LANG", "bg_BG.UTF-8"}, {"LC_MESSAGES", "C"}}, "UTF-8", "(12\u202F345 documents)"},
  };
  for (const auto& c : cases) {
    const Finished run = RunProcess({Docreg(), "sample", db, "--documents", "12345", "--force"}, "",
                                    InLocale(c.env));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(Encoded(c.said, c.charset))) << run.err;
  }
  Terminal t({Docreg(), "export", "--db", db, "--output", dir.File("r.xlsx")},
             InLocale({{"LC_ALL", "bg_BG.UTF-8"}}));
  ASSERT_EQ(t.Wait(), 0) << t.Output();
  EXPECT_THAT(t.Output(), HasSubstr("12\u202F345 от 12\u202F345 документа (100%)"));
}

// A copy of the build's docreg and its libraries in `folder`, less the library `left_out`: docreg
// as Debian's packages install it without the package that holds that library.
std::string DocregWithout(const fs::path& folder, const std::string& left_out) {
  fs::create_directory(folder);
  for (const auto& entry : fs::directory_iterator(BuildDir())) {
    const fs::path name = entry.path().filename();
    if ((name == "docreg" || name.extension() == ".so") && name != left_out)
      fs::copy_file(entry.path(), folder / name);
  }
  return (folder / "docreg").string();
}

// Run in a folder that another user may fill (the temporary folder, a share), docreg loads no
// library from there: files named after the libraries that it and its modules load, left in the
// current folder, are not taken for them. (The dynamic linker reads an empty entry of a program's
// search path as the current folder.)
TEST_F(DocregCommandLine, TheCurrentFolderHoldsNoneOfItsLibraries) {
  for (const char* library :
       {"libdocrtl.so", "libdocsheets.so", "libpq.so.5", "libsqlite3.so.0", "libedit.so.2",
        "libmicrohttpd.so.12", "libgnutls.so.30", "libcrypt.so.1", "libpg_query.so.1504.0",
        "libdeflate.so.0", "libz.so.1", "libgtk-4.so.1", "libuno_sal.so.3"})
    std::ofstream(dir.File(library)) << "not a library\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"plugins"}, {"export", "--output", "planted.xlsx"}}) {
    std::string command = "cd '" + dir.path().string() + "' && exec '" + Docreg() + "'";
    for (const std::string& arg : args) command += " " + arg;
    const Finished run = RunProcess({"/bin/sh", "-c", command});
    EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    EXPECT_THAT(run.err, testing::Not(HasSubstr("not a library"))) << command;
  }
  EXPECT_EQ(Head(dir.File("planted.xlsx"), 4), kXlsxMagic);
}

// docreg whose window module is missing: --gui is an error that names the package to install
// and leaves the file it would have replaced as it was, and so is a display without a terminal
// on standard input and without --output (only a window could ask for the file); with --output
// the export runs on the terminal.
TEST_F(DocregCommandLine, WithoutItsWindowModule) {
  const fs::path copy = dir.path() / "docreg";
  const std::string docreg = DocregWithout(copy, "docreg-gtk.so");
  const std::string kept = dir.File("kept.xlsx");
  std::ofstream(kept) << "the clerk's own";

  const Finished asked = RunProcess({docreg, "export", "--gui", "--output", kept});
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.err, HasSubstr("docreg: the windows need the package docreg-desktop, which is "
                                   "not installed (there is no " +
                                   (copy / "docreg-gtk.so").string() + ")"));
  EXPECT_EQ(Head(kept, 100), "the clerk's own");

  const Finished needed =
      RunProcess({docreg, "export"}, "", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(needed.status, 1);
  EXPECT_THAT(needed.err, HasSubstr("docreg-desktop"));

  const Finished guessed = RunProcess({docreg, "export", "--output", dir.File("new.xlsx")}, "",
                                      {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(guessed.status, 0) << guessed.err;
  EXPECT_EQ(Head(dir.File("new.xlsx"), 4), kXlsxMagic);
}

// docreg built with the LibreOffice bridge but without its library: asked for LibreOffice, by the
// option or the environment, it names the package to install before anything is written.
TEST_F(DocregCommandLine, WithoutItsLibreOfficeBridge) {
  if (!fs::exists(fs::path(BuildDir()) / "libdoccalc.so"))
    GTEST_SKIP()
        << "the LibreOffice bridge is not built (no LibreOffice SDK, or a sanitizer build)";
  const fs::path copy = dir.path() / "docreg";
  const std::string docreg = DocregWithout(copy, "libdoccalc.so");
  const std::string missing =
      "docreg: LibreOffice Calc needs the package docreg-libreoffice, "
      "which is not installed (there is no " +
      (copy / "libdoccalc.so").string() + ")";
  const Finished asked =
      RunProcess({docreg, "export", "--application", "libreoffice", "--output", dir.File("x.xls")});
  EXPECT_EQ(asked.status, 1);
  EXPECT_THAT(asked.err, HasSubstr(missing));
  const Finished by_environment = RunProcess({docreg, "export", "--output", dir.File("x.xls")}, "",
                                             {{"DOCREG_APPLICATION", "libreoffice"}});
  EXPECT_EQ(by_environment.status, 1);
  EXPECT_THAT(by_environment.err, HasSubstr(missing));
  EXPECT_FALSE(fs::exists(dir.File("x.xls")));
}

}  // namespace
}  // namespace host_testing
