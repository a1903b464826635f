// What tells a service that its signature database changed: the name, size, inode and change
// times of every database file in the folder (or of the one file), compared with those of the
// last load. A file added, removed, rewritten in place or replaced by a rename changes it; a
// file that is not a database (freshclam's state, an editor's backup) does not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvservice {

struct DatabaseFileStamp {
  std::string name;
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;  // st_mtim
  int64_t changed_ns = 0;   // st_ctim: also moves when a copy keeps the old modification time

  bool operator==(const DatabaseFileStamp& other) const {
    return name == other.name && size == other.size && inode == other.inode &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
  }
};

// The database files, sorted by name. A folder or file that cannot be read stamps as empty
// (then a later readable one differs from it). Never throws but std::bad_alloc.
using DatabaseStamp = std::vector<DatabaseFileStamp>;
DatabaseStamp StampDatabase(const std::string& database);

}  // namespace qvservice
