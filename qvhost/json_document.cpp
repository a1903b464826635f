/*
 * Reads JSON text into a tree of items that carry their byte offsets. ParseJsonDocument hands the
 * SAX parser a pair of counting iterators, and the parser reports each value to a DocumentBuilder.
 * The two share one counter: the iterators write how far the text has been read, and the builder
 * works back from there to find where an item starts. Containers under construction sit on a stack
 * and move into their parent when they close. The first fault stops the parse, and Finish then
 * gives either the root or that fault. LineAndColumn stands apart and turns an offset into a
 * position for messages.
 */
#include "qvhost/json_document.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace qvhost {
namespace {

// A byte iterator over the text that records how many bytes the parser has taken, so that each
// SAX event can be placed: the parser reads strings, literals and punctuation exactly and reads
// one byte past a number.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies of the iterator share the counter through the pointer, so the counter must outlive them
  // all.
  CountingIterator(const char* base, const char* position, std::size_t* consumed)
      : base_(base), position_(position), consumed_(consumed) {}
  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    // The count is computed from the position, not added to, so it is right whichever copy is
    // advanced.
    ++position_;
    *consumed_ = static_cast<std::size_t>(position_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }
  bool operator!=(const CountingIterator& other) const { return position_ != other.position_; }

 private:
  const char* base_;
  const char* position_;
  std::size_t* consumed_;
};

// A loose test that does not check a number's syntax. It is enough for NumberStart because what
// precedes a number in JSON, such as white space, a comma, a colon or a bracket, is not in the
// set.
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Gives printable ASCII only: other bytes of a parser message are written as \xNN.
std::string Sanitize(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned value matters: where char is signed, a byte such as 0xc3 would be negative and
    // could not index kHex. It comes out as \xc3.
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// The SAX handler: a callback returns true to go on and false to stop the parser, and the false
// ones all pass through Fail. open_ runs from the top-level object to the innermost open
// container.
class DocumentBuilder {
 public:
  using json = nlohmann::json;

  DocumentBuilder(std::string_view text, const std::size_t* consumed)
      : text_(text), consumed_(consumed) {}

  bool null() { return Scalar(Literal(4), JsonItem::Kind::kNull); }
  bool boolean(bool value) {
    JsonItem item;
    item.kind = JsonItem::Kind::kBool;
    item.boolean = value;
    item.offset = Literal(value ? 4 : 5);
    return Add(std::move(item));
  }
  bool number_integer(json::number_integer_t value) {
    JsonItem item;
    item.kind = JsonItem::Kind::kSigned;
    item.signed_number = value;
    item.offset = NumberStart();
    return Add(std::move(item));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    JsonItem item;
    item.kind = JsonItem::Kind::kUnsigned;
    item.unsigned_number = value;
    item.offset = NumberStart();
    return Add(std::move(item));
  }
  bool number_float(json::number_float_t, const std::string& spelling) {
    // The parser also reports integers beyond 64 bits as floats, so the spelling tells the cases
    // apart: 18446744073709551616 is out of range, while 1.0 is not an integer.
    const bool integral = spelling.find_first_of(".eE") == std::string::npos;
    return Fail(NumberStart(), (integral ? "integer " : "number ") + spelling +
                                   (integral ? " is out of range" : " is not an integer"));
  }
  bool string(std::string& value) {
    const std::size_t offset = StringStart();
    if (value.find('\0') != std::string::npos) return Fail(offset, "U+0000 in a string");
    JsonItem item;
    item.kind = JsonItem::Kind::kString;
    item.text = std::move(value);
    item.offset = offset;
    return Add(std::move(item));
  }
  bool binary(json::binary_t&) { return Fail(Consumed(), "binary data"); }

  bool start_object(std::size_t) { return Open(JsonItem::Kind::kObject); }
  bool start_array(std::size_t) { return Open(JsonItem::Kind::kArray); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& name) {
    const std::size_t offset = StringStart();
    if (name.find('\0') != std::string::npos) return Fail(offset, "U+0000 in a name");
    Frame& frame = open_.back();
    if (!frame.names.insert(name).second) return Fail(offset, "duplicate name \"" + name + "\"");
    frame.key = std::move(name);
    frame.key_offset = offset;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The parser's message repeats its own position; only the words after it are kept.
    std::string message = ex.what();
    const std::size_t column = message.find("column ");
    const std::size_t words = message.find(": ", column == std::string::npos ? 0 : column);
    if (words != std::string::npos) message.erase(0, words + 2);
    // The parser counts the bytes it has read, so the last one is at position - 1. The test keeps
    // a position of 0 from wrapping round.
    return Fail(position > 0 ? position - 1 : 0, Sanitize(message));
  }

  bool Finish(JsonItem& root, JsonFault& fault) {
    if (failed_) {
      fault = fault_;
      return false;
    }
    root = std::move(root_);
    return true;
  }

 private:
  struct Frame {
    // key and key_offset hold a member's name from key() until Add receives its value; names
    // serves the duplicate test.
    JsonItem item;
    std::string key;
    std::size_t key_offset = 0;
    std::unordered_set<std::string> names;
  };

  std::size_t Consumed() const { return *consumed_; }
  std::size_t Literal(std::size_t length) const { return Consumed() - length; }
  // The opening quote of the string that ends just before the bytes consumed: the nearest quote
  // before the closing one that is not escaped (preceded by an even run of backslashes).
  std::size_t StringStart() const {
    std::size_t i = Consumed() - 1;
    while (i > 0) {
      --i;
      if (text_[i] != '"') continue;
      // In {"a\"b" with 7 bytes consumed, the quote at 4 follows one backslash and is passed over;
      // the quote at 1 follows none and is the start.
      std::size_t backslashes = 0;
      while (backslashes < i && text_[i - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return i;
    }
    return 0;
  }
  std::size_t NumberStart() const {
    std::size_t end = Consumed();
    if (end > text_.size()) end = text_.size();
    // For [12, with 4 bytes consumed, the comma is dropped and the walk back from 3 stops at 1. A
    // number that ends the text has no such byte, and nothing is dropped.
    if (end > 0 && !IsNumberByte(text_[end - 1])) --end;  // the byte read past the number
    std::size_t start = end;
    while (start > 0 && IsNumberByte(text_[start - 1])) --start;
    return start;
  }

  bool Fail(std::size_t offset, std::string message) {
    // Only the first fault is kept, so a later call cannot hide the cause.
    if (!failed_) {
      failed_ = true;
      fault_.offset = offset;
      fault_.message = std::move(message);
    }
    return false;
  }
  bool Scalar(std::size_t offset, JsonItem::Kind kind) {
    JsonItem item;
    item.kind = kind;
    item.offset = offset;
    return Add(std::move(item));
  }
  bool Open(JsonItem::Kind kind) {
    const std::size_t offset = Consumed() - 1;
    if (open_.empty() && (kind != JsonItem::Kind::kObject || started_)) {
      return Fail(offset, "the top level is not an object");
    }
    // The size counts the containers already open: the 200th level opens with 199 on the stack,
    // and the 201st is refused.
    if (open_.size() >= kMaxNesting) {
      return Fail(offset, "objects and arrays nested deeper than " + std::to_string(kMaxNesting) +
                              " levels");
    }
    started_ = true;
    open_.emplace_back();
    open_.back().item.kind = kind;
    open_.back().item.offset = offset;
    return true;
  }
  bool Close() {
    // The item is moved out before the pop destroys its frame. After the pop, the back of the
    // stack is the parent that Add stores it in.
    JsonItem done = std::move(open_.back().item);
    open_.pop_back();
    if (open_.empty()) {
      root_ = std::move(done);
      return true;
    }
    return Add(std::move(done));
  }
  bool Add(JsonItem item) {
    if (open_.empty()) return Fail(item.offset, "the top level is not an object");
    Frame& frame = open_.back();
    if (frame.item.kind == JsonItem::Kind::kArray) {
      frame.item.elements.push_back(std::move(item));
    } else {
      frame.item.members.emplace_back(std::move(frame.key), std::move(item));
      // Pushed together with the member, so member_offsets[i] always belongs to members[i].
      frame.item.member_offsets.push_back(frame.key_offset);
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::vector<Frame> open_;
  JsonItem root_;
  bool started_ = false;
  bool failed_ = false;
  JsonFault fault_;
};

}  // namespace

bool ParseJsonDocument(std::string_view text, JsonItem& root, JsonFault& fault) {
  std::size_t consumed = 0;
  const char* base = text.data();
  DocumentBuilder builder(text, &consumed);
  // The parser's own result is not needed, since each failure is recorded in the builder.
  nlohmann::json::sax_parse(CountingIterator(base, base, &consumed),
                            CountingIterator(base, base + text.size(), &consumed), &builder);
  return builder.Finish(root, fault);
}

std::pair<std::size_t, std::size_t> LineAndColumn(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      // A line break resets the column, so the byte after it is column 1.
      column = 1;
    } else if ((byte & 0xc0) != 0x80) {
      // UTF-8 continuation bytes do not count: in "é,1" the digit at byte offset 3 is in column 3.
      ++column;
    }
  }
  return {line, column};
}

}  // namespace qvhost
