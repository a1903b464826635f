/*
 * Funnels each header field, the empty line after the headers and each body chunk through one size
 * check, which either appends the bytes or drops everything collected so far.
 */
#include "service/milter_message.h"

namespace qvmail {

bool MilterMessage::Keep(std::string_view bytes) {
  size_ += bytes.size();
  if (oversized_ || size_ > max_size_) {
    oversized_ = true;
    raw_.clear();
    // clear() alone keeps the capacity; this asks for the memory back too.
    raw_.shrink_to_fit();
    return false;
  }
  raw_.append(bytes);
  return true;
}

bool MilterMessage::AddHeader(std::string_view name, std::string_view value) {
  std::string field;
  field.reserve(name.size() + value.size() + 4);
  field.append(name).append(": ");
  for (const char c : value) {
    if (c == '\n') field.push_back('\r');
    field.push_back(c);
  }
  field.append("\r\n");
  return Keep(field);
}

bool MilterMessage::EndHeaders() { return Keep("\r\n"); }

bool MilterMessage::AddBody(std::string_view chunk) { return Keep(chunk); }

}  // namespace qvmail
