/*
 * Turns a database path into a list of file stamps that can be compared with ==, using stat alone
 * and never reading contents. A single file gives at most one entry; a folder gives one for each
 * regular file whose name is a signature database's or an allow list's.
 */
#include "service/database_stamp.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "mail/allow_list.h"
#include "mail/scan_engine.h"

namespace qvservice {
namespace {

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool Stamp(const std::string& path, const std::string& name, DatabaseStamp& stamp) {
  struct stat info {};
  // stat follows links, so a link is stamped as its target. A file that vanished since readdir is
  // left out.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  stamp.push_back({name, static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_ino),
                   Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)});
  return true;
}

}  // namespace

DatabaseStamp StampDatabase(const std::string& database) {
  DatabaseStamp stamp;
  struct stat info {};
  if (stat(database.c_str(), &info) != 0) return stamp;
  if (!S_ISDIR(info.st_mode)) {
    Stamp(database, database, stamp);
    return stamp;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(database.c_str()), closedir);
  if (!folder) return stamp;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (qvmail::IsSignatureDatabase(name) || qvmail::IsAllowListFile(name)) {
      Stamp(database + "/" + name, name, stamp);
    }
  }
  // readdir's order is arbitrary; unsorted, an unchanged folder could compare as changed.
  std::sort(stamp.begin(), stamp.end(),
            [](const DatabaseFileStamp& a, const DatabaseFileStamp& b) { return a.name < b.name; });
  return stamp;
}

}  // namespace qvservice
