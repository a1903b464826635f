// One message as a milter receives it, collected callback by callback and rebuilt as raw bytes
// for the pipeline that `qvmail scan` runs.
//
// The mail server hands each header field as a name and a value without the first blank after
// the colon, folded lines joined by "\n" and the fold's blank; the body comes in chunks with
// CRLF line endings. The rebuilt message is what the server writes when it passes the message
// on: "Name: value" per field with each "\n" of the value as CRLF and CRLF after it, an empty
// line, and the body's bytes as they came. A CR in a value is data, never a line break: the
// value "a\r" (a field sent as "X: a\r\r\n") is rebuilt as "X: a\r\r\n", as it came.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvmail {

class MilterMessage final {
 public:
  // `max_size`: the rebuilt message's size past which nothing more is kept.
  explicit MilterMessage(uint64_t max_size) : max_size_(max_size) {}

  // Each returns false, and keeps nothing more, once the message has grown past the limit.
  // Throws only std::bad_alloc.
  bool AddHeader(std::string_view name, std::string_view value);
  bool EndHeaders();
  bool AddBody(std::string_view chunk);

  // True once the limit was passed; the message is then incomplete.
  bool oversized() const { return oversized_; }
  // The bytes seen so far, counted whole even past the limit.
  uint64_t size() const { return size_; }
  // The rebuilt raw message (complete only after EndHeaders and every body chunk).
  const std::string& raw() const { return raw_; }

 private:
  bool Keep(std::string_view bytes);

  uint64_t max_size_;
  uint64_t size_ = 0;
  bool oversized_ = false;
  std::string raw_;
};

}  // namespace qvmail
