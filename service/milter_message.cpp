#include "service/milter_message.h"

namespace qvmail {

bool MilterMessage::Keep(std::string_view bytes) {
  size_ += bytes.size();
  if (oversized_ || size_ > max_size_) {
    oversized_ = true;
    raw_.clear();
    raw_.shrink_to_fit();
    return false;
  }
  raw_.append(bytes);
  return true;
}

bool MilterMessage::AddHeader(std::string_view name, std::string_view value) {
  // Every line break inside the value (LF, CRLF or a lone CR) becomes CRLF.
  std::string field;
  field.reserve(name.size() + value.size() + 4);
  field.append(name).append(": ");
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r') {
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      field.append("\r\n");
    } else if (c == '\n') {
      field.append("\r\n");
    } else {
      field.push_back(c);
    }
  }
  field.append("\r\n");
  return Keep(field);
}

bool MilterMessage::EndHeaders() { return Keep("\r\n"); }

bool MilterMessage::AddBody(std::string_view chunk) { return Keep(chunk); }

}  // namespace qvmail
