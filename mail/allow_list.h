// The administrator's allow-list of the scan engine: signature names to ignore and files whose
// detections do not count, in the engine's own formats, read from one folder:
//   NAME.ign2, NAME.ign   one signature name a line ("Win.Test.Sig", or "Win.Test.Sig:..." with
//                         anything after the colon ignored);
//   NAME.fp               MD5:SIZE:NAME, a file's MD5 (32 hex digits), its size in bytes or '*';
//   NAME.sfp              SHA1:SIZE:NAME or SHA256:SIZE:NAME (40 or 64 hex digits).
// Blank lines and lines starting with '#' are skipped. Applied while the engine scans (not
// handed to the engine to drop at load), so that every detection it allows is known and named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvmail {

struct AllowList {
  struct Hash {
    std::string algorithm;        // "md5", "sha1" or "sha256", as cl_hash_data names them
    std::string digest;           // the raw bytes of the hash
    std::optional<uint64_t> size; // nullopt: any size ('*')
    std::string name;             // the entry's own name (its third field)
  };
  std::set<std::string> names;    // as listed; a detection matches with or without ".UNOFFICIAL"
  std::vector<Hash> hashes;
  std::vector<std::string> files;  // the files read, by name, sorted

  bool empty() const noexcept { return names.empty() && hashes.empty(); }
  // Whether the detection `name` is listed by name.
  bool Ignores(std::string_view name) const;
  // The hash entry matching the `size` bytes at `data`, or null. Hashes only when an entry's
  // size allows it.
  const Hash* Match(const char* data, size_t size) const;
};

// True for the file endings LoadAllowList reads (".ign2", ".ign", ".fp", ".sfp").
bool IsAllowListFile(std::string_view file_name);

// Reads the allow-list files of `folder` (each opened without blocking; what is not a regular
// file is left out). Throws EngineError naming the folder, or FILE:LINE and what is wrong.
AllowList LoadAllowList(const std::string& folder);

}  // namespace qvmail
