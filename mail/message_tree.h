// A message's parameter tree, filled as the mail host fills it, through the host's interfaces
// and the parameter module's setters and insertion:
//
//   \NumParts, \CurrentPart                     integers
//   MESSAGE_ATTRIBUTES\SUBJECT                   string; absent when the message has none
//   MESSAGE_ATTRIBUTES\FROM, TO, DATE, MESSAGE_ID  strings, empty when absent
//   MESSAGE_ATTRIBUTES\ParametersChanged         boolean, false
//   PART_ATTRIBUTEp\ContentType, FileName        strings
//   PART_ATTRIBUTEp\Size                         integer (bytes of decoded content, at most 2^31-1)
//   PART_ATTRIBUTEp\AV_FILTER\ObjectCount        integer
//   PART_ATTRIBUTEp\AV_FILTER\OBJECTo\ObjectName, ObjectStatus, Detections
//                                                string, integer, string (only when found)
//
// Texts cross to the host null-terminated: a U+0000 in them is stored as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/holder.h"
#include "host/qvpar.h"
#include "paramhelper/paramhelper.h"

namespace qvmail {

// `text` as the tree holds it: every U+0000 replaced by U+FFFD.
std::u16string HostText(std::u16string text);

struct TreeAttributes {
  std::optional<std::u16string> subject;
  std::u16string from, to, date, message_id;
};

struct TreeObject {
  std::u16string name;
  int32_t status = 0;
  std::u16string detections;  // comma-separated; empty: no Detections value
};

struct TreePart {
  std::u16string content_type;
  std::u16string file_name;
  uint64_t size = 0;
  std::vector<TreeObject> objects;
};

// Owns the tree's root node value. Every operation throws what the host or the parameter
// module throws (a QVERR::Error* owned by the catcher, std::bad_alloc); the tree stays
// consistent for release either way. One thread at a time.
class MessageTree final {
 public:
  // An empty root node. Throws the host's failure.
  MessageTree();
  MessageTree(const MessageTree&) = delete;
  MessageTree& operator=(const MessageTree&) = delete;

  // Borrowed from the tree, for the plug-in's call.
  QVPAR::ParamNode* root() const { return root_; }

  // \NumParts, \CurrentPart 0 and MESSAGE_ATTRIBUTES with ParametersChanged false.
  void AddMessage(const TreeAttributes& attributes, int32_t num_parts);
  // PART_ATTRIBUTE<number> with its values and objects.
  void AddPart(int32_t number, const TreePart& part);
  // \CurrentPart, replaced.
  void SetCurrentPart(int32_t number);

  // MESSAGE_ATTRIBUTES\ParametersChanged, false when missing or not a boolean.
  bool ParametersChanged();
  // MESSAGE_ATTRIBUTES\SUBJECT when it is a string; nothing otherwise.
  std::optional<std::u16string> Subject();

 private:
  qv::Holder<QVPAR::ValuesFactory> factory_;
  qv::Holder<QVPAR::ParamValue> root_value_;
  QVPAR::ParamNode* root_ = nullptr;
  ParamHelper helper_;
};

}  // namespace qvmail
