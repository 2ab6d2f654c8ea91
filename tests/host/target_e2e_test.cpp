// docreg with the real plug-in and the file it is to write: a target is a regular file or none,
// a symbolic link is written through, and in a folder that all users share (sticky and writable
// by all, as the temporary folder) nothing that another user left is followed, trusted or
// removed. Where the tests run as root a second local user leaves the files; elsewhere those
// cases skip, saying why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "export_files.h"
#include "process.h"
#include "registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Names = std::vector<std::string>;

constexpr const char* kPrevious = "the register of last week\n";

// A socket bound at `path`, left there as a program that ended would leave it.
void MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

Names List(const fs::path& folder) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The kind of thing `path` names, a link not followed.
std::string Kind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISLNK(st.st_mode)) return "link";
  return "device";
}

class Target : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(BuildDir() + "/KIVU_DRB.so"))
      GTEST_SKIP() << "the real plug-in is not built (KIVU_DRB and docsheets targets)";
  }
  // An export of the built-in sample to `target`, bounded in time: one that hangs ends as -1000.
  static Finished ExportTo(const std::string& target, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {Docreg(), "export", "--output", target};
    args.insert(args.end(), more.begin(), more.end());
    Background run(args);
    return run.Wait();
  }
  testing_support::TempDir dir;
};

// A named pipe, a socket, a device or a folder is no workbook: refused at once, before anything
// is opened (a pipe would block the open for ever), and left as it was.
TEST_F(Target, OnlyARegularFileOrNoneIsWritten) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* kind;
    const char* reason;
    bool needs_root;
  } cases[] = {
      {"pipe.xls", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "pipe",
       "it is a named pipe", false},
      {"socket.xls", MakeSocket, "socket", "it is a socket", false},
      {"null.xls",
       [](const std::string& p) {
         ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       "device", "it is a device", true},
      {"folder.xls", [](const std::string& p) { fs::create_directory(p); }, "folder",
       "it is a folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // mknod needs root
    const std::string target = dir.File(c.name);
    c.make(target);
    const Finished run = ExportTo(target);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "docreg: cannot write " + target + ": " + c.reason + "\n");
    EXPECT_EQ(Kind(target), c.kind);
    // Through a link as well.
    const std::string link = dir.File(std::string("link-to-") + c.name);
    fs::create_symlink(target, link);
    const Finished linked = ExportTo(link);
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err, "docreg: cannot write " + link + ": " + c.reason + "\n");
  }
}

// A symbolic link is written through, as editors do: the file it leads to gets the workbook and
// the link stays a link, also through a chain of links and a relative one; an export that fails
// leaves the file as it was. A link that leads nowhere is refused.
TEST_F(Target, ASymbolicLinkIsWrittenThrough) {
  const FixtureRegistry bad_deadline(BadDeadline().c_str());
  fs::create_directory(dir.File("real"));
  const std::string file = dir.File("real/register.xlsx");
  Write(file, kPrevious);
  fs::permissions(file, fs::perms(0640));
  fs::create_symlink("real/register.xlsx", dir.File("first.xlsx"));
  fs::create_symlink(dir.File("first.xlsx"), dir.File("second.xlsx"));
  for (const char* link : {"first.xlsx", "second.xlsx"}) {
    SCOPED_TRACE(link);
    const std::string target = dir.File(link);
    const fs::path points_to = fs::read_symlink(target);
    const Finished failed = ExportTo(target, {"--db", bad_deadline.path()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(Bytes(file), kPrevious) << failed.err;
    const Finished run = ExportTo(target);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fs::read_symlink(target), points_to);
    EXPECT_EQ(DocumentRows(file), 200);
    EXPECT_EQ(Mode(file), 0640);
    Write(file, kPrevious);
  }
  EXPECT_EQ(List(dir.path()), (Names{"first.xlsx", "real", "second.xlsx"}));
  // Beside the file the links lead to, one from each failed export.
  EXPECT_EQ(List(dir.File("real")),
            (Names{"register.recovered-2.xlsx", "register.recovered.xlsx", "register.xlsx"}));

  const std::string dangling = dir.File("dangling.xls");
  fs::create_symlink(dir.File("real/none.xls"), dangling);
  const Finished run = ExportTo(dangling);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "docreg: cannot write " + dangling + ": it is a symbolic link to " +
                         dir.File("real/none.xls") + ", which does not exist\n");
  EXPECT_EQ(Kind(dir.File("real/none.xls")), "absent");
}

// The dialog refuses what --output refuses, and asks again.
TEST_F(Target, TheDialogRefusesWhatTheCommandLineRefuses) {
  const std::string pipe = dir.File("pipe.xls"), dangling = dir.File("dangling.xls");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  fs::create_symlink(dir.File("none.xls"), dangling);
  Terminal t({Docreg(), "export"});
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  t.Type(pipe + "\n");
  EXPECT_TRUE(t.WaitFor("Cannot write " + pipe + ": it is a named pipe.\r\n")) << t.Output();
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  t.Type(dangling + "\n");
  EXPECT_TRUE(t.WaitFor("Cannot write " + dangling + ": it is a symbolic link to " +
                        dir.File("none.xls") + ", which does not exist.\r\n"))
      << t.Output();
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  t.Type("\n");
  EXPECT_EQ(t.Wait(), 0) << t.Output();
  EXPECT_EQ(Kind(pipe), "pipe");
}

// A folder that all users share, its owner root, and a second user.
class SharedFolder : public Target {
 protected:
  void SetUp() override {
    Target::SetUp();
    if (IsSkipped()) return;
    std::string why;
    other_ = SecondUser(why);
    if (!other_) GTEST_SKIP() << why;
    fs::permissions(dir.path(), fs::perms(0755));
    shared_ = dir.File("shared");
    fs::create_directory(shared_);
    fs::permissions(shared_, fs::perms(01777));
  }
  // `path` made by `make` and given to the second user, as if that user had made it.
  void Plant(const std::string& path, const std::function<void(const std::string&)>& make) {
    make(path);
    ASSERT_EQ(::lchown(path.c_str(), other_->uid, other_->gid), 0);
  }
  std::optional<LocalUser> other_;
  std::string shared_;
};

// Names docreg would make beside the file, taken by another user's file, folder, pipe, link or
// second name of a file: the export refuses the file before writing anything and names what is
// in the way; the file and what was planted stay as they were, and nothing blocks.
TEST_F(SharedFolder, WhatAnotherUserLeftIsNeitherTrustedNorRemoved) {
  const std::string their_file = dir.File("theirs");
  Write(their_file, "the other user's\n");
  ASSERT_EQ(::chown(their_file.c_str(), other_->uid, other_->gid), 0);
  ASSERT_EQ(::chmod(their_file.c_str(), 0666), 0);
  const struct {
    const char* kind;
    std::function<void(const std::string&)> make;
    const char* said;
  } plants[] = {
      {"file", [](const std::string& p) { Write(p, "planted\n"); }, "another user's file"},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, "a folder"},
      {"pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0666); }, "a named pipe"},
      {"link", [](const std::string& p) { fs::create_symlink("reg.xlsx", p); }, "a symbolic link"},
      {"second name", [&](const std::string& p) { fs::create_hard_link(their_file, p); },
       "another user's file"},
  };
  for (const char* side : {".reg.xlsx.docreg-new", ".reg.xlsx.docreg-previous"}) {
    for (const auto& plant : plants) {
      for (const bool existed : {true, false}) {
        SCOPED_TRACE(std::string(side) + ", " + plant.kind + (existed ? ", over a file" : ""));
        const std::string target = shared_ + "/reg.xlsx", planted = shared_ + "/" + side;
        if (existed) Write(target, kPrevious);
        Plant(planted, plant.make);
        const Finished run = ExportTo(target);
        EXPECT_EQ(run.status, 1);
        std::string said = "docreg: cannot write " + target + ": ";
        said += planted + " is in the way and is not docreg's (";
        said += std::string(plant.said) + "); remove it or choose another file\n";
        EXPECT_EQ(run.err, said);
        EXPECT_EQ(Bytes(target), existed ? kPrevious : "<absent>");
        EXPECT_EQ(Kind(planted), std::string(plant.kind) == "second name" ? "file" : plant.kind);
        EXPECT_EQ(Bytes(their_file), "the other user's\n");
        fs::remove_all(planted);
        fs::remove(target);
      }
    }
  }
}

// The same the other way round: what root left there is not the second user's either, be it a
// name docreg keeps beside the file, or the file itself, which only root may then replace there.
TEST_F(SharedFolder, WhatRootLeftIsNotAUsersEither) {
  const std::string target = shared_ + "/reg.xlsx", planted = shared_ + "/.reg.xlsx.docreg-new";
  const struct {
    const char* what;
    bool users_target;
    std::string said;
  } cases[] = {
      {"a name beside the file", true,
       planted + " is in the way and is not docreg's (another user's file); remove it or choose "
                 "another file"},
      {"the file itself, writable by all", false,
       "it is another user's file in a shared folder, which only that user may replace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(target, kPrevious);
    if (c.users_target) {
      ASSERT_EQ(::chown(target.c_str(), other_->uid, other_->gid), 0);
      Write(planted, "planted\n");
    } else {
      ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    }
    Background run(As(*other_, {Docreg(), "export", "--output", target}));
    const Finished end = run.Wait();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, "docreg: cannot write " + target + ": " + c.said + "\n");
    EXPECT_EQ(Bytes(target), kPrevious);
    EXPECT_EQ(List(shared_),
              c.users_target ? (Names{".reg.xlsx.docreg-new", "reg.xlsx"}) : Names{"reg.xlsx"});
    fs::remove(planted);
    fs::remove(target);
  }
}

// Another user's file there, named as the export's file, is left to that user by root too, as
// the kernel's protected_regular rule has it (Debian keeps it): the register would otherwise go
// into a file that the user owns and may have made writable by all. In a shared folder of that
// user's own, root writes it, and it stays the user's.
TEST_F(SharedFolder, AnotherUsersFileThereIsNotRootsToWrite) {
  const std::string target = shared_ + "/reg.xlsx";
  Write(target, kPrevious);
  ASSERT_EQ(::chown(target.c_str(), other_->uid, other_->gid), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const Finished refused = ExportTo(target);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "docreg: cannot write " + target +
                             ": it is another user's file in a shared folder, which only that "
                             "user may replace\n");
  EXPECT_EQ(Bytes(target), kPrevious);
  EXPECT_EQ(List(shared_), Names{"reg.xlsx"});

  ASSERT_EQ(::chown(shared_.c_str(), other_->uid, other_->gid), 0);
  const Finished theirs = ExportTo(target);
  EXPECT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(DocumentRows(target), 200);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other_->uid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(List(shared_), Names{"reg.xlsx"});
}

// A link that another user made in the shared folder is not followed, whatever it leads to (the
// rule of the kernel's protected_symlinks, kept whether the kernel keeps it or not); the user's
// own link there is.
TEST_F(SharedFolder, AnotherUsersLinkIsNotFollowed) {
  const std::string victim = dir.File("victim.xlsx");
  Write(victim, kPrevious);
  const std::string link = shared_ + "/reg.xlsx";
  Plant(link, [&](const std::string& p) { fs::create_symlink(victim, p); });
  const Finished run = ExportTo(link);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "docreg: cannot write " + link + ": " + link +
                         " is a symbolic link that another user made in a shared folder; docreg "
                         "does not follow it\n");
  EXPECT_EQ(Bytes(victim), kPrevious);
  EXPECT_EQ(Kind(link), "link");

  fs::remove(link);
  fs::create_symlink(victim, link);
  const Finished own = ExportTo(link);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(DocumentRows(victim), 200);
  EXPECT_EQ(Kind(link), "link");
}

}  // namespace
}  // namespace host_testing
