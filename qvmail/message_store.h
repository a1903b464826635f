// Message files read and replaced by a batch run, following the maildir protocol and no link.
//
// A run may be root's over its users' folders, so no symbolic link is ever followed below the
// paths the command line names: a maildir is reached only from the descriptor it was listed
// with (MessageFile::opened), a message is opened with O_NOFOLLOW, and every folder qvmail opens
// or makes beneath a maildir or the output folder is opened with O_NOFOLLOW too. A maildir's
// tmp/ made in place is given to the maildir's owner and group.
//
// A new version of a message is written to an unnamed file (O_TMPFILE) in the folder it goes
// to, and given its name there (linkat) once flushed: one change of that folder per message.
// A file named alone in place, a name that exists under --output-dir, a file system that cannot
// make unnamed files (EOPNOTSUPP, EISDIR), and new files beyond half the descriptors the
// process may open take a named temporary file instead: in the maildir's tmp/ (made when it
// is missing; with --output-dir, the output maildir's tmp/), or for a file named alone, beside
// its destination under a name starting with a dot. Temporary files are never listed as
// messages (ListMessages reads only new/ and cur/, never dot files), and the leftovers of a run
// that was killed are removed when a later run starts on that maildir or first writes to that
// folder (ours by their name,
// `<seconds>.P<pid>Q<n>.qvmail.<host>`, when that process is gone or the file is older than 36
// hours).
//
// A maildir file never changes under its name (maildir readers cache a message by its name and
// its ,S= size): a maildir's message rewritten in place gets its new version under a new unique
// name in the same folder, `<seconds>.M<microseconds>P<pid>Q<n>.<host>`, followed by the old
// name's fields with ,S= (always) and ,W= (where it was) telling the new sizes, and its flags
// (":2,..."). The new name is never one that exists, and is put in place only while the old name
// still holds the file that was read. Once the new names are flushed to the disk, each old name
// is moved aside into tmp/ and removed when it is the file read; a file that took the name
// meanwhile is put back. A message that a mail reader moved from new/ to cur/ meanwhile, or that
// was replaced by another file, is left as it is, and its new version is withdrawn. A file named
// alone is swapped with its new version in one step (renameat2 with RENAME_EXCHANGE), which fails
// when the name is gone, under the same checks; what was swapped out is then removed. With
// --output-dir the new file takes the destination's name (a maildir's with its size fields told
// anew; a link there is replaced, never followed).
//
// Durability at a shared cost: the temporary files of a group of messages are written, flushed
// together (one syncfs per file system), put in place, and then every folder changed is flushed
// once. The folders a group writes to are opened (and made when missing) once for the group, by
// its first message of each source folder, and held until the group is committed. A message
// counts as done only when its group has been flushed; a crash before leaves it as it was (an
// unnamed file goes with the process; a named one is a leftover in tmp/), after it, done:
// never half a message, never one lost. A crash between a group's new maildir names being flushed and its old names going leaves both
// versions of those messages (the maildir protocol offers no step that does both); a file named
// alone or written to the output folder is never there twice.
//
// For tests, the environment variable QVMAIL_TEST_STOP_AT stops the process (SIGSTOP) at one
// point, so that a test can kill it there or change a maildir under it: "listed" (once the
// messages are listed, none read yet; see StopForTest), or one point of each group's commit,
// "flushing" (its new files written, not yet flushed), "flushed" (the new files written and
// flushed, nothing put in place yet) or "replaced"
// (every message put in place and its folder flushed, what was swapped out and the old names of
// renamed messages not yet removed). Under the hook no group is committed for its age, only
// for its size or at the end. QVMAIL_TEST_NAMED_TEMPORARIES makes every new version a named
// temporary file, as on a file system that cannot make unnamed ones.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hostkit/new_file.h"
#include "qvmail/inputs.h"

namespace qvmail_cmd {

// Stops the process (SIGSTOP) when QVMAIL_TEST_STOP_AT names `point`; nothing otherwise.
void StopForTest(const char* point) noexcept;

// A message as it was read: its bytes, which file it was, and its metadata.
struct SourceMessage {
  std::string bytes;
  dev_t device = 0;
  ino_t inode = 0;
  hostkit::FileMetadata metadata;
};

// Reads `message` whole, opening it without following a link (a file named alone by its path,
// O_NOFOLLOW; a maildir's message from the descriptor its maildir was listed with, then new/ or
// cur/, then its name, none a link). Returns nullopt when it was read
// into `source`, else why not in a few words, without the path ("a symbolic link: not
// followed", "not a regular file", "the message has N bytes, more than the limit of L",
// "cannot read: REASON"). Reads no more than `limit` and one byte, whatever its size was when it
// was opened.
std::optional<std::string> ReadMessageFile(const MessageFile& message, uint64_t limit,
                                           SourceMessage& source);

// When a group of new versions is committed: once it holds this many messages or bytes, or its
// first message has waited this long (checked when the next is added).
struct GroupLimits {
  size_t files = 256;
  uint64_t bytes = 64u << 20;
  std::chrono::milliseconds wait{1000};
};

// New versions of messages, put in place a group at a time. Safe for concurrent use.
//
// A group is committed (flushed, put in place, its messages' Finish called) by a thread of the
// group's own while the next group is written, one group at a time: the caller that cuts a
// group waits for the one before to be committed. The thread is started with the first group
// committed, so that a process with an OutputGroup that never committed one may still fork.
class OutputGroup final {
 public:
  // A file descriptor, closed when it goes (defined in message_store.cpp).
  class Descriptor;
  // An open folder with the device and inode it was opened as (message_store.cpp).
  struct Folder;

  // Called once for each message given to Add, from the committing thread: `failure` nullopt
  // when its new version is in place and flushed, at `written` (the destination folder as the
  // command line reached it and the new version's name), else why not (in a few words, without
  // the path; the message is then as it was) and `written` empty. Never before the flush.
  using Finish =
      std::function<void(std::optional<std::string> failure, const std::string& written)>;

  // `output_dir` as the command line gave it (empty: in place). A group is committed as `limits`
  // say, and by Flush.
  OutputGroup(std::string output_dir, GroupLimits limits);
  // Commits what is still held.
  ~OutputGroup();
  OutputGroup(const OutputGroup&) = delete;
  OutputGroup& operator=(const OutputGroup&) = delete;

  // Writes `bytes`, the new version of `message` (read as `source`, whose permission bits but
  // for the set-user and set-group bits, owner and group it takes), to a new file and holds it
  // for the group's commit, which this call may hand to the committing thread (waiting for the
  // commit before to end). Throws std::runtime_error, the new file removed and `finish` never
  // called, when the file cannot be written.
  void Add(const MessageFile& message, const SourceMessage& source, std::string_view bytes,
           Finish finish);

  // Commits every message held and returns once every commit has ended (each Finish called).
  void Flush();

  // Removes the leftovers of killed runs from the tmp/ folder where a new version of `message`,
  // a maildir's, would be written, if that folder exists; a folder once in a run. Never throws.
  void RemoveLeftoversFor(const MessageFile& message) noexcept;

 private:
  struct Staged;
  // Puts `group` in place and calls each message's finish; a failure is that message's.
  void Commit(std::vector<Staged>& group) noexcept;
  // Hands `group` to the committing thread (started when there is none) once the group before
  // is committed.
  void Hand(std::vector<Staged> group);
  // Waits until no group is waiting or being committed.
  void WaitForCommits();
  // The committing thread's loop, until stopping_.
  void CommitHanded() noexcept;
  // The flush, the replacements and the flush of the folders; sets each message's failure.
  void PutInPlace(std::vector<Staged>& group);
  // One message's way into place (message_store.cpp); each sets its failure.
  static void Replace(Staged& staged);
  static void Exchange(Staged& staged);
  static void PutBeside(Staged& staged);
  static void RemoveReplaced(Staged& staged);
  // The folders a new version of `message` is written to: the destination's and the temporary
  // file's, from the group's folders or opened (made when missing) and kept for the group.
  struct Folders {
    std::shared_ptr<const Folder> destination;
    std::shared_ptr<const Folder> temporary;
  };
  Folders FoldersFor(const MessageFile& message);
  Folders OpenFolders(const MessageFile& message);
  // `folder` (`shown` names it in an error), or the same folder that a message held already
  // has open. Throws std::runtime_error when it cannot be looked at.
  std::shared_ptr<const Folder> Share(Descriptor folder, const std::string& shown);
  void RemoveLeftoversOnce(const Folder& folder);
  // Ends the group's folders: the next message opens its own (the caller holds mutex_).
  void EndGroupLocked();

  const std::string output_dir_;
  const GroupLimits limits_;
  std::mutex mutex_;
  std::vector<Staged> held_;
  uint64_t held_bytes_ = 0;
  std::atomic<size_t> unnamed_held_{0};  // unnamed new files held open, of every group
  std::chrono::steady_clock::time_point held_since_;  // when the first of held_ was added
  std::set<std::pair<dev_t, ino_t>> cleaned_;  // folders whose leftovers are gone
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<const Folder>> open_folders_;
  // The folders of the group being held, by the source maildir and folder of the messages that
  // go there (both empty for files named alone written to the output folder).
  std::map<std::pair<std::string, std::string>, Folders> group_folders_;

  // The group handed to the committing thread and not yet taken, and whether one is being
  // committed; guarded by commit_mutex_.
  std::mutex commit_mutex_;
  std::condition_variable commit_changed_;
  std::vector<Staged> handed_;
  bool committing_ = false;
  bool stopping_ = false;
  std::thread committer_;
};

}  // namespace qvmail_cmd
