// The runtime's checks of an export's file: the names docreg keeps beside it, the resolution of
// the name a user gives, and which of the files found beside it are docreg's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "platform/export_target.h"
#include "platform/file_env.h"
#include "platform/kept_file.h"
#include "platform/pending_files.h"
#include "platform/recovery_file.h"
#include "tests/support/faulty_file_env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

ExportTarget In(const std::string& folder, const std::string& name) {
  ExportTarget target;
  target.folder = folder;
  target.name = name;
  return target;
}

std::string Repeat(const std::string& text, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += text;
  return all;
}

// Every name a target gets beside it fits the disk's limit and is its own: names that agree in
// their first 200 bytes, or all but their last character, get names of their own, cut at a
// character. A name short enough is kept whole, so that a user sees whose file it is.
TEST(NameBeside, IsTheTargetsOwnAndFitsTheDisk) {
  const std::string stem = Repeat("я", 100);  // 200 bytes
  const std::vector<std::string> names = {
      "register.xls",
      stem + "-а.xlsx",
      stem + "-б.xlsx",
      Repeat("я", 120) + ".xls",
      Repeat("я", 120) + ".xlsx",
      Repeat("a", 250) + "1",
      Repeat("a", 250) + "2",
  };
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const std::string beside = NameBeside(In("/f", name), "docreg-previous");
    const std::string base = beside.substr(3);
    EXPECT_LE(beside.size() - 3, 255u) << name;
    EXPECT_TRUE(seen.insert(beside).second) << name << " shares " << beside;
    // Whole characters only: the cut never splits a letter.
    const std::u16string wide = [&] {
      std::size_t at = 0;
      std::u16string out;
      while (at < base.size()) {
        const unsigned char c = static_cast<unsigned char>(base[at]);
        const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (at + length > base.size()) return std::u16string(u"split");
        for (int k = 1; k < length; ++k)
          if ((static_cast<unsigned char>(base[at + k]) & 0xC0) != 0x80)
            return std::u16string(u"split");
        at += length;
        out += u'.';
      }
      return out;
    }();
    EXPECT_NE(wide, u"split") << name;
  }
  EXPECT_EQ(NameBeside(In("/f", "register.xls"), "docreg-new"), "/f/.register.xls.docreg-new");
  EXPECT_EQ(NameBeside(In("/", "register.xls"), "docreg-new"), "/.register.xls.docreg-new");
}

// The temporary files of a target are told from those of others, however alike the names.
TEST(NameBeside, TemporaryFilesAreToldApartByTheirWholeName) {
  const ExportTarget target = In("/f", "r.xls");
  const std::string made = NewTemporaryBeside(target, "save");
  EXPECT_TRUE(IsTemporaryBeside(target, made.substr(3)));
  EXPECT_TRUE(IsTemporaryBeside(target, ".r.xls.copy-0123456789abcdef.tmp"));
  EXPECT_TRUE(IsTemporaryBeside(target, ".r.xls.rows-0123456789abcdef.tmp.xlsx"));
  // The engine's save of the rows' temporary file.
  EXPECT_TRUE(IsTemporaryBeside(target, "..r.xls.rows-01ab.tmp.xls.save-23cd.tmp"));
  for (const char* other : {".r.xls.save-1.tmp.bak", ".r.xls.save-.tmp", ".r.xls.save-12x.tmp",
                            ".r.xls.docreg-previous", ".r.xls.save-1.save-2.tmp",
                            ".r.xlsx.save-1.tmp", "r.xls.save-1.tmp", ".r.xls.keep-1.tmp"})
    EXPECT_FALSE(IsTemporaryBeside(target, other)) << other;
  EXPECT_FALSE(IsTemporaryBeside(In("/f", "r.xls.save-1"), ".r.xls.save-1.save-2.tmp.x"));
}

class TargetChecks : public ::testing::Test {
 protected:
  std::string Refusal(const std::string& given) {
    try {
      InspectTarget(given);
    } catch (const TargetRefused& e) {
      return Reason(e.reason()) + " " + e.file();
    } catch (const FileError& e) {
      return std::string("error ") + std::strerror(e.error());
    }
    return "";
  }
  static std::string Reason(TargetRefused::Reason reason) {
    using R = TargetRefused::Reason;
    switch (reason) {
      case R::kNoFolder: return "no folder";
      case R::kFolder: return "folder";
      case R::kPipe: return "pipe";
      case R::kSocket: return "socket";
      case R::kDevice: return "device";
      case R::kDanglingLink: return "dangling";
      case R::kForeignLink: return "foreign link";
      case R::kOthersInShared: return "others' file";
      case R::kReadOnly: return "read-only";
      case R::kFolderReadOnly: return "read-only folder";
      case R::kInTheWay: return "in the way";
    }
    return "?";
  }
  std::string real() const { return fs::canonical(dir.path()).string(); }
  TempDir dir;
};

// A name resolves as the kernel resolves it, link by link, to the file it leads to; what is no
// regular file, or leads nowhere, is refused, naming what stands in the way.
TEST_F(TargetChecks, ANameResolvesToTheFileItLeadsTo) {
  fs::create_directory(dir.File("a"));
  Touch(dir.File("a/file.xls"));
  fs::create_symlink("a/file.xls", dir.File("relative.xls"));
  fs::create_symlink(dir.File("relative.xls"), dir.File("chain.xls"));
  fs::create_symlink("a", dir.File("folder-link"));
  fs::create_symlink("loop.xls", dir.File("loop.xls"));
  fs::create_symlink("none/x.xls", dir.File("nowhere.xls"));
  ASSERT_EQ(::mkfifo(dir.File("pipe.xls").c_str(), 0600), 0);
  const struct {
    std::string given, path;
  } resolved[] = {
      {dir.File("a/file.xls"), real() + "/a/file.xls"},
      {dir.File("relative.xls"), real() + "/a/file.xls"},
      {dir.File("chain.xls"), real() + "/a/file.xls"},
      {dir.File("folder-link/file.xls"), real() + "/a/file.xls"},
      {dir.File("folder-link/../a/./file.xls"), real() + "/a/file.xls"},
      {dir.File("a/new.xls"), real() + "/a/new.xls"},
  };
  for (const auto& c : resolved) {
    const ExportTarget target = InspectTarget(c.given);
    EXPECT_EQ(target.path, c.path) << c.given;
    EXPECT_EQ(target.folder, real() + "/a") << c.given;
    EXPECT_EQ(target.given, c.given);
  }
  EXPECT_EQ(Refusal(dir.File("pipe.xls")), "pipe " + real() + "/pipe.xls");
  EXPECT_EQ(Refusal(dir.File("a")), "folder " + real() + "/a");
  EXPECT_EQ(Refusal(dir.File("folder-link")), "folder " + real() + "/a");
  EXPECT_EQ(Refusal(dir.File("nowhere.xls")), "no folder " + real() + "/none");
  EXPECT_EQ(Refusal(dir.File("missing/x.xls")), "no folder " + dir.File("missing"));
  EXPECT_EQ(Refusal(dir.File("a/file.xls/x.xls")), "no folder " + dir.File("a/file.xls"));
  EXPECT_EQ(Refusal(dir.File("loop.xls")), "error Too many levels of symbolic links");
  fs::create_symlink("a/gone.xls", dir.File("dangling.xls"));
  EXPECT_EQ(Refusal(dir.File("dangling.xls")), "dangling " + real() + "/a/gone.xls");
}

// In a folder that all users share, a link that another user made is not followed (unless that
// user owns the folder), and another user's file is not replaced by one who may not.
TEST_F(TargetChecks, InASharedFolderOnlyTheUsersOwnLinksAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const std::string shared = dir.File("shared");
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  Touch(dir.File("file.xls"));
  const uid_t other = 54321;
  const std::string link = shared + "/link.xls", folder_link = shared + "/folder";
  fs::create_symlink(dir.File("file.xls"), link);
  fs::create_symlink(dir.path(), folder_link);
  for (const std::string& made : {link, folder_link})
    ASSERT_EQ(::lchown(made.c_str(), other, other), 0);
  for (const bool folders_owner : {false, true}) {
    SCOPED_TRACE(folders_owner ? "the folder's owner's link" : "another user's link");
    ASSERT_EQ(::chown(shared.c_str(), folders_owner ? other : 0, 0), 0);
    const std::string refused = folders_owner ? "" : "foreign link " + real() + "/shared/";
    EXPECT_EQ(Refusal(link), refused.empty() ? "" : refused + "link.xls");
    // On the way to the file too.
    EXPECT_EQ(Refusal(folder_link + "/new.xls"), refused.empty() ? "" : refused + "folder");
  }
  // Not in a folder that is only writable by all, or only sticky.
  for (const auto mode : {fs::perms(0777), fs::perms(01755)}) {
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    fs::permissions(shared, mode);
    EXPECT_EQ(Refusal(shared + "/link.xls"), "");
  }
}

// What docreg finds under the names it makes beside a target is its own only when it is a
// regular file of this user's with no other name; anything else stands in the way, named.
TEST_F(TargetChecks, OnlyDocregsOwnFilesAreTrustedBesideIt) {
  const std::string target = dir.File("register.xls");
  const std::string previous = dir.File(".register.xls.docreg-previous");
  const struct {
    const char* what;
    std::function<void()> make;
    TargetRefused::Holder holder;
    bool needs_root;
  } cases[] = {
      {"none", [] {}, TargetRefused::Holder::kNone, false},
      {"a file of the user's", [&] { Touch(previous); }, TargetRefused::Holder::kNone, false},
      {"a folder", [&] { fs::create_directory(previous); }, TargetRefused::Holder::kFolder, false},
      {"a pipe", [&] { ::mkfifo(previous.c_str(), 0600); }, TargetRefused::Holder::kPipe, false},
      {"a link to a file of the user's",
       [&] {
         Touch(dir.File("mine"));
         fs::create_symlink(dir.File("mine"), previous);
       },
       TargetRefused::Holder::kLink, false},
      {"a second name of a file",
       [&] {
         Touch(dir.File("mine"));
         fs::create_hard_link(dir.File("mine"), previous);
       },
       TargetRefused::Holder::kSecondName, false},
      {"another user's file",
       [&] {
         Touch(previous);
         ASSERT_EQ(::chown(previous.c_str(), 54321, 54321), 0);
       },
       TargetRefused::Holder::kOthersFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(previous);
    fs::remove(dir.File("mine"));
    c.make();
    const ExportTarget inspected = InspectTarget(target);
    try {
      CheckNamesBeside(inspected);
      EXPECT_EQ(c.holder, TargetRefused::Holder::kNone);
    } catch (const TargetRefused& e) {
      EXPECT_EQ(e.reason(), TargetRefused::Reason::kInTheWay);
      EXPECT_EQ(e.holder(), c.holder);
      EXPECT_EQ(e.file(), real() + "/.register.xls.docreg-previous");
    }
  }
}

// An export to a new file in a shared folder that does not end well removes the workbook it made
// there, never a file that another user put under that name meanwhile (which its save then
// refused): not when the export puts things back, nor at an end at once.
TEST(KeptFile, ANewFilesUndoingLeavesAnotherUsersFileThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const std::string shared = dir.File("shared");
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const std::string target = shared + "/register.xls";
  const auto plant = [&] {
    std::ofstream(target) << "theirs";
    ASSERT_EQ(::chown(target.c_str(), 54321, 54321), 0);
  };
  const auto left = [&] {
    struct stat st;
    return ::lstat(target.c_str(), &st) == 0 && st.st_uid == 54321;
  };
  {
    KeptFile kept(InspectTarget(target));
    plant();
    EXPECT_FALSE(kept.Changed());
    EXPECT_FALSE(kept.Restore());
  }
  EXPECT_TRUE(left());
  EXPECT_FALSE(fs::exists(shared + "/.register.xls.docreg-new"));

  fs::remove(target);
  testing_support::FaultyFileEnv env;
  const testing_support::CaseEnd end = testing_support::RunCase(env, [&](int) {
    KeptFile kept(InspectTarget(target));
    plant();
    return static_cast<int>(UndoAtOnce());
  });
  EXPECT_EQ(end.status, static_cast<int>(UndoneAtOnce::kAsBefore));
  EXPECT_TRUE(left());
  EXPECT_FALSE(fs::exists(shared + "/.register.xls.docreg-new"));
}

// A recovery file is made new, under the first name nothing has: a link there is neither
// followed nor replaced, and the files have the permissions asked for.
TEST(SaveRecovery, TakesTheFirstFreeNameAndFollowsNothing) {
  TempDir dir;
  const std::string folder = fs::canonical(dir.path()).string();
  fs::create_symlink(dir.File("elsewhere.xls"), dir.File("register.recovered.xls"));
  Touch(dir.File("register.recovered-2.xls"));
  std::string written;
  const RecoveryResult result =
      SaveRecovery(folder, "register.xls", {".xls"}, 0640, {}, [&written](const std::string& file) {
        written = file;
        std::ofstream(file) << "rows";
      });
  ASSERT_TRUE(result.saved);
  EXPECT_EQ(*result.saved, folder + "/register.recovered-3.xls");
  EXPECT_FALSE(fs::exists(dir.File("elsewhere.xls")));
  struct stat st;
  ASSERT_EQ(::stat(result.saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Written under a name of its own first, which is gone.
  EXPECT_NE(written, *result.saved);
  EXPECT_FALSE(fs::exists(written));
  EXPECT_EQ(RecoveryName("/f", Repeat("я", 125) + ".xls", ".xlsx", 12).size(), 3 + 254u);
}

}  // namespace
}  // namespace platform
