/*
 * Gives tests a view of files that another process is writing. The path helpers look the name up
 * afresh on each call and report absence through a return value, so the waits can call them
 * repeatedly while a file comes and goes. The three waits share one polling loop and differ only
 * in the condition they pass. The registries come either from running docreg itself, cached by
 * size, or as SQL text for the caller to load.
 */
#include "export_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace host_testing {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "<absent>";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file gives "", which stays distinct from "<absent>".
  text << in.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int Mode(const std::string& path) {
  struct stat st;
  // The mask drops the file type bits: 0100644 becomes 0644.
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

namespace {

// Tests `done` before each sleep, so a condition that already holds costs no delay; 3000 sleeps of
// 5 ms make the 15 s.
template <typename Done>
bool WaitUntil(Done done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

bool WaitForFirstSave(const std::string& path, ino_t before) {
  return WaitUntil([&] {
    const ino_t now = Inode(path);
    // A path that is missing for a moment does not count as saved. Rewriting the same file in
    // place keeps its inode and goes unnoticed; a new file must take the name.
    return now != 0 && now != before;
  });
}

bool WaitForText(Background& run, const std::string& text) {
  return WaitUntil([&] { return run.Err().find(text) != std::string::npos; });
}

bool WaitForName(const std::string& folder, const std::vector<std::string>& fragments) {
  return WaitUntil([&] {
    std::error_code ec;
    // With `ec`, a folder that cannot be opened yields no entries, so the polling goes on until it
    // appears.
    for (const auto& entry : fs::directory_iterator(folder, ec))
      for (const std::string& fragment : fragments)
        if (entry.path().filename().string().find(fragment) != std::string::npos) return true;
    return false;
  });
}

const std::string& Generated(int n) {
  static std::map<int, std::unique_ptr<testing_support::TempDir>> dirs;
  // References to a map's values survive later insertions, so a returned path stays valid when
  // other sizes are added.
  static std::map<int, std::string> paths;
  auto& dir = dirs[n];
  if (!dir) {
    dir = std::make_unique<testing_support::TempDir>();
    // Readable by the second user of the tests too.
    fs::permissions(dir->path(), fs::perms(0755));
    const Finished made = RunProcess(
        {Docreg(), "sample", dir->File("registry.db"), "--documents", std::to_string(n)});
    if (made.status != 0) throw std::runtime_error(made.err);
    paths[n] = dir->File("registry.db");
  }
  return paths[n];
}

std::string BadDeadline() {
  // Month 13 and day 45 spoil only the third deadline; `resols` stays empty.
  return "CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_idtxt TEXT, doc_dtzav DATE, "
         "cfrom TEXT, cor_city TEXT, doc_about TEXT, res_Request TEXT, doc_dtEnd DATE, "
         "doc_dtClose DATETIME, Regind_txt TEXT);"
         "CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT, "
         "data_req DATETIME, res_txt_req TEXT, res_enddate DATETIME, res_c2 TEXT, "
         "data_ans DATETIME);"
         "INSERT INTO documents VALUES (1, 'РД-1', '2026-01-05', 'А', 'Б', 'В', NULL, "
         "'2026-02-01', NULL, NULL);"
         "INSERT INTO documents VALUES (2, 'РД-2', '2026-01-06', 'А', 'Б', 'В', NULL, "
         "'2026-02-02', NULL, NULL);"
         "INSERT INTO documents VALUES (3, 'РД-3', '2026-01-07', 'А', 'Б', 'В', NULL, "
         "'2026-13-45', NULL, NULL);";
}

}  // namespace host_testing
