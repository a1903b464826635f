// The parameter container service: values, arrays, nodes and the values factory.
//
// Every object here is used by one thread at a time (one tree per thread), so reference counts
// are plain integers; only the audit and the fault plan are shared. Each counted operation calls
// CountCall before it looks at its arguments, so a faulted call leaves everything unchanged.
//
// A node keeps its entries in insertion order, each name owned by its entry on the heap with
// the hash of the name beside it. A node of a few entries is scanned, comparing names; a larger
// one also keeps an open-addressing index from the hash to the entry (power-of-two
// slots, linear probing, at most half full). A lookup never allocates.
//
// Strict mode (standin_control.h) is one process-wide flag, read by each call that it changes.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/holder.h"
#include "host/qvpar.h"
#include "runtime/wide.h"
#include "standin/internal.h"

namespace standin {
namespace {

using internal::CountCall;
using internal::ThrowHostError;
using QVPAR::ParamValue;

const char16_t* TypeName(int32_t type) noexcept {
  switch (type) {
    case QVPAR::TypeEmpty: return u"empty";
    case QVPAR::TypeString: return u"string";
    case QVPAR::TypeBool: return u"bool";
    case QVPAR::TypeInt: return u"int";
    case QVPAR::TypeInt64: return u"int64";
    case QVPAR::TypeWord32: return u"word32";
    case QVPAR::TypeNode: return u"node";
    case QVPAR::TypeArray: return u"array";
    default: return u"unknown";
  }
}

[[noreturn]] void ThrowWrongKind(const char16_t* operation, int32_t type) {
  std::u16string text;
  qv::AppendFormat(text, u"%s on a value of type %d (%s)", operation, type, TypeName(type));
  ThrowHostError(kCodeWrongKind, internal::kSiteWrongKind, text);
}

void RequireArg(const void* arg, const char16_t* what) {
  if (arg == nullptr) ThrowHostError(kCodeNullArgument, internal::kSiteNullArgument, what);
}

std::atomic<bool> strict_mode{false};

bool Strict() noexcept { return strict_mode.load(std::memory_order_relaxed); }

// Strict mode: refuses a call that the contract rules out; `what` says which and why.
[[noreturn]] void RefuseOutsideContract(const char16_t* what) {
  ThrowHostError(kCodeOutsideContract, internal::kSiteOutsideContract, what);
}

// A counted call: handed to the recorder when one is installed, then counted (and failed when
// the fault plan says so). `arguments` makes the recorded argument text; it runs only while
// recording.
template <class Arguments>
void Counted(const char* operation, const internal::Recordable* self, Arguments&& arguments,
             const internal::Recordable* argument = nullptr) {
  if (internal::Recording()) internal::Record(operation, self, arguments(), argument);
  CountCall(operation);
}
inline void Counted(const char* operation, const internal::Recordable* self) {
  if (internal::Recording()) internal::Record(operation, self);
  CountCall(operation);
}

// Argument texts of recorded calls.
std::u16string TextArgument(const char16_t* text) {
  return text != nullptr ? std::u16string(text) : std::u16string(u"(null)");
}
std::u16string NumberArgument(const char* label, int64_t number) {
  const std::string text = std::string(label) + " " + std::to_string(number);
  return std::u16string(text.begin(), text.end());
}

// The counted base of every value: one reference on creation, gone at the last Release, and
// counted by the audit meanwhile.
template <class Interface>
class CountedValue : public Interface, public internal::Recordable {
 public:
  CountedValue() noexcept {
    internal::TheAudit().values.fetch_add(1, std::memory_order_relaxed);
  }
  virtual ~CountedValue() { internal::TheAudit().values.fetch_sub(1, std::memory_order_relaxed); }
  CountedValue(const CountedValue&) = delete;
  CountedValue& operator=(const CountedValue&) = delete;

  uint32_t AddRef() final {
    if (internal::Recording()) internal::Record("QVBase::AddRef", this);
    return ++refs_;
  }
  uint32_t Release() final {
    if (internal::Recording()) internal::Record("QVBase::Release", this);
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  uint32_t refs_ = 1;
};

// A value of one of the kinds that hold no container: empty, string, bool, int, int64, word32.
class ScalarValue final : public CountedValue<ParamValue> {
 public:
  explicit ScalarValue(int32_t type) noexcept : type_(type) {}

  int32_t GetType() override {
    Counted("ParamValue::GetType", this);
    return type_;
  }

  void SetValue(const char16_t* text) override {
    Counted("ParamValue::SetValue", this, [&] { return u"text " + TextArgument(text); });
    Require(type_ == QVPAR::TypeString, u"SetValue(text)");
    RequireArg(text, u"SetValue: null text");
    RequireFirstSet(u"SetValue(text)");
    text_ = text;
    set_ = true;
  }
  void SetValue(int32_t value) override {
    Counted("ParamValue::SetValue", this, [&] { return NumberArgument("int32", value); });
    if (type_ == QVPAR::TypeBool) {
      RequireFirstSet(u"SetValue(int32)");
      if (value != 0 && value != 1 && Strict()) {
        RefuseOutsideContract(u"SetValue(int32) of a bool with neither 1 nor 0");
      }
      number_ = value != 0 ? 1 : 0;
    } else {
      Require(type_ == QVPAR::TypeInt, u"SetValue(int32)");
      RequireFirstSet(u"SetValue(int32)");
      number_ = value;
    }
    set_ = true;
  }
  void SetValue(int64_t value) override {
    Counted("ParamValue::SetValue", this, [&] { return NumberArgument("int64", value); });
    Require(type_ == QVPAR::TypeInt64, u"SetValue(int64)");
    RequireFirstSet(u"SetValue(int64)");
    number_ = value;
    set_ = true;
  }
  void SetValue(uint32_t value) override {
    Counted("ParamValue::SetValue", this, [&] { return NumberArgument("word32", value); });
    Require(type_ == QVPAR::TypeWord32, u"SetValue(word32)");
    RequireFirstSet(u"SetValue(word32)");
    number_ = value;
    set_ = true;
  }

  void GetValue(const char16_t** text) override {
    Counted("ParamValue::GetValue", this, [] { return std::u16string(u"text"); });
    Require(type_ == QVPAR::TypeString, u"GetValue(text)");
    RequireArg(text, u"GetValue: null out");
    // The contract leaves open what a string never given text reads as.
    *text = set_ || !Strict() ? text_.c_str() : nullptr;
  }
  void GetValue(int32_t* value) override {
    Counted("ParamValue::GetValue", this, [] { return std::u16string(u"int32"); });
    Require(type_ == QVPAR::TypeBool || type_ == QVPAR::TypeInt, u"GetValue(int32)");
    RequireArg(value, u"GetValue: null out");
    *value = static_cast<int32_t>(number_);
  }
  void GetValue(int64_t* value) override {
    Counted("ParamValue::GetValue", this, [] { return std::u16string(u"int64"); });
    Require(type_ == QVPAR::TypeInt64, u"GetValue(int64)");
    RequireArg(value, u"GetValue: null out");
    *value = number_;
  }
  void GetValue(uint32_t* value) override {
    Counted("ParamValue::GetValue", this, [] { return std::u16string(u"word32"); });
    Require(type_ == QVPAR::TypeWord32, u"GetValue(word32)");
    RequireArg(value, u"GetValue: null out");
    *value = static_cast<uint32_t>(number_);
  }
  void GetValue(QVPAR::ParamNode**) override {
    Counted("ParamValue::GetValue", this, [] { return std::u16string(u"node"); });
    ThrowWrongKind(u"GetValue(node)", type_);
  }

  // Strict mode: the value has been stored in a container, so SetValue is refused from now on.
  void MarkStored() noexcept { stored_ = true; }

 private:
  void Require(bool fits, const char16_t* operation) const {
    if (!fits) ThrowWrongKind(operation, type_);
  }
  // Strict mode: SetValue is called once on a new value, before it is stored.
  void RequireFirstSet(const char16_t* operation) const {
    if (!Strict() || (!set_ && !stored_)) return;
    std::u16string text(operation);
    text += set_ ? u" on a value already set" : u" on a value already stored";
    RefuseOutsideContract(text.c_str());
  }

  int32_t type_;
  bool set_ = false;
  bool stored_ = false;  // only marked in strict mode
  int64_t number_ = 0;  // bool, int, int64 and word32, each within its own range
  std::u16string text_;
};

// Strict mode: marks `value` as stored when it is a scalar value of this host.
void NoteStored(ParamValue* value) {
  if (!Strict()) return;
  if (auto* scalar = dynamic_cast<ScalarValue*>(value)) scalar->MarkStored();
}

// A name and its hash, computed once per call.
struct NameKey {
  std::u16string_view text;
  uint64_t hash;
};

// Hashes four code units at a time; the length is mixed in so that trailing nulls count.
uint64_t HashName(std::u16string_view text) noexcept {
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ text.size();
  std::size_t at = 0;
  for (; at + 4 <= text.size(); at += 4) {
    const uint64_t word = static_cast<uint64_t>(text[at]) |
                          static_cast<uint64_t>(text[at + 1]) << 16 |
                          static_cast<uint64_t>(text[at + 2]) << 32 |
                          static_cast<uint64_t>(text[at + 3]) << 48;
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  uint64_t tail = 0;
  for (unsigned shift = 0; at < text.size(); ++at, shift += 16) {
    tail |= static_cast<uint64_t>(text[at]) << shift;
  }
  hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return hash ^ (hash >> 29);
}

NameKey KeyOf(const char16_t* name) noexcept {
  const std::u16string_view text(name);
  return NameKey{text, HashName(text)};
}

// A node of named values; see the file comment for its layout.
class Node final : public QVPAR::ParamNode, public internal::Recordable {
 public:
  Node() noexcept = default;
  ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void AddValue(const char16_t* name, ParamValue* value) override {
    Counted("ParamNode::AddValue", this, [&] { return TextArgument(name); },
            value != nullptr ? internal::RecordableOf(value) : nullptr);
    RequireArg(name, u"AddValue: null name");
    RequireArg(value, u"AddValue: null value");
    if (FindEntry(name) != nullptr) {
      ThrowHostError(kCodeNamePresent, internal::kSiteNamePresent, std::u16string(name));
    }
    const NameKey key = KeyOf(name);
    auto entry = std::make_unique<Entry>();
    entry->name.assign(key.text);
    entry->hash = key.hash;
    const std::size_t count = entries_.size() + 1;
    if (count > kScanLimit && slots_.size() < 2 * count) Reindex(4 * count);
    entries_.push_back(std::move(entry));
    if (!slots_.empty()) Insert(entries_.size() - 1);
    NoteStored(value);
    value->AddRef();
    entries_.back()->value.Adopt(value);
  }

  void ReplaceValue(const char16_t* name, ParamValue* value) override {
    Counted("ParamNode::ReplaceValue", this, [&] { return TextArgument(name); },
            value != nullptr ? internal::RecordableOf(value) : nullptr);
    RequireArg(name, u"ReplaceValue: null name");
    RequireArg(value, u"ReplaceValue: null value");
    Entry& entry = Find(name);
    NoteStored(value);
    value->AddRef();
    entry.value.Adopt(value);
  }

  void GetValue(const char16_t* name, ParamValue** out) override {
    Counted("ParamNode::GetValue", this, [&] { return TextArgument(name); });
    RequireArg(name, u"GetValue: null name");
    RequireArg(out, u"GetValue: null out");
    ParamValue* value = Find(name).value.Get();
    value->AddRef();
    *out = value;
  }

  bool LookupValue(const char16_t* name, ParamValue** out) override {
    Counted("ParamNode::LookupValue", this, [&] { return TextArgument(name); });
    RequireArg(name, u"LookupValue: null name");
    RequireArg(out, u"LookupValue: null out");
    const Entry* found = FindEntry(name);
    if (found == nullptr) {
      *out = nullptr;
      return false;
    }
    ParamValue* value = found->value.Get();
    value->AddRef();
    *out = value;
    return true;
  }

  void GetNames(QVPAR::NameList& list) override {
    Counted("ParamNode::GetNames", this);
    if (!list.empty() && Strict()) RefuseOutsideContract(u"GetNames into a list not empty");
    list.reserve(list.size() + entries_.size());
    for (const auto& entry : entries_) list.push_back(entry->name);
  }

 private:
  // Nodes of up to this many entries are scanned and keep no index.
  static constexpr std::size_t kScanLimit = 8;

  struct Entry {
    std::u16string name;
    uint64_t hash = 0;
    qv::Holder<ParamValue> value;
  };
  // An index slot: 0, or the entry's position plus one with the upper half of its hash.
  struct Slot {
    uint32_t entry = 0;
    uint32_t check = 0;
  };

  static uint32_t CheckOf(uint64_t hash) noexcept { return static_cast<uint32_t>(hash >> 32); }

  // The entry named `name`, or null. A node without an index compares the names as they stand,
  // without measuring or hashing the one asked for.
  Entry* FindEntry(const char16_t* name) const noexcept {
    if (slots_.empty()) {
      for (const auto& entry : entries_) {
        if (SameName(entry->name.c_str(), name)) return entry.get();
      }
      return nullptr;
    }
    return FindIndexed(KeyOf(name));
  }

  static bool SameName(const char16_t* stored, const char16_t* name) noexcept {
    while (*stored == *name) {
      if (*stored == 0) return true;
      ++stored;
      ++name;
    }
    return false;
  }

  Entry* FindIndexed(const NameKey& key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const uint32_t check = CheckOf(key.hash);
    for (std::size_t at = static_cast<std::size_t>(key.hash) & mask;; at = (at + 1) & mask) {
      const Slot slot = slots_[at];
      if (slot.entry == 0) return nullptr;
      if (slot.check == check) {
        Entry* entry = entries_[slot.entry - 1].get();
        if (entry->name == key.text) return entry;
      }
    }
  }

  // Puts entry `position` into the index, which has a free slot for it.
  void Insert(std::size_t position) noexcept {
    const uint64_t hash = entries_[position]->hash;
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (slots_[at].entry != 0) at = (at + 1) & mask;
    slots_[at] = Slot{static_cast<uint32_t>(position + 1), CheckOf(hash)};
  }

  // Rebuilds the index with at least `wanted` slots; leaves the node as it was if that fails.
  void Reindex(std::size_t wanted) {
    std::size_t size = 16;
    while (size < wanted) size *= 2;
    std::vector<Slot> fresh(size);
    fresh.swap(slots_);
    for (std::size_t position = 0; position < entries_.size(); ++position) Insert(position);
  }

  Entry& Find(const char16_t* name) {
    Entry* found = FindEntry(name);
    if (found == nullptr) {
      ThrowHostError(kCodeNameNotFound, internal::kSiteNameNotFound, std::u16string(name));
    }
    return *found;
  }

  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<Slot> slots_;
};

// The value operations of a container value of kind `kType`: its type, and every content
// operation refused as of the wrong kind. NodeValue gives its node in place of the refusal.
template <class Interface, int32_t kType>
class ContainerValue : public CountedValue<Interface> {
 public:
  int32_t GetType() override {
    Counted("ParamValue::GetType", this);
    return kType;
  }
  void SetValue(const char16_t*) override { Refuse(u"SetValue(text)"); }
  void SetValue(int32_t) override { Refuse(u"SetValue(int32)"); }
  void SetValue(int64_t) override { Refuse(u"SetValue(int64)"); }
  void SetValue(uint32_t) override { Refuse(u"SetValue(word32)"); }
  void GetValue(const char16_t**) override { Refuse(u"GetValue(text)", "ParamValue::GetValue"); }
  void GetValue(int32_t*) override { Refuse(u"GetValue(int32)", "ParamValue::GetValue"); }
  void GetValue(int64_t*) override { Refuse(u"GetValue(int64)", "ParamValue::GetValue"); }
  void GetValue(uint32_t*) override { Refuse(u"GetValue(word32)", "ParamValue::GetValue"); }
  void GetValue(QVPAR::ParamNode**) override {
    Refuse(u"GetValue(node)", "ParamValue::GetValue");
  }

 protected:
  [[noreturn]] void Refuse(const char16_t* operation,
                           const char* counted = "ParamValue::SetValue") {
    Counted(counted, this, [&] { return std::u16string(operation); });
    ThrowWrongKind(operation, kType);
  }
};

// A value of TypeNode: holds its node for life.
class NodeValue final : public ContainerValue<ParamValue, QVPAR::TypeNode> {
 public:
  using ContainerValue::GetValue;
  void GetValue(QVPAR::ParamNode** node) override {
    Counted("ParamValue::GetValue", this, [] { return std::u16string(u"node"); });
    RequireArg(node, u"GetValue: null out");
    *node = &node_;
  }

 private:
  Node node_;
};

// A value of TypeArray: a run of slots, each empty or holding one reference.
class ArrayValue final : public ContainerValue<QVPAR::ParamArray, QVPAR::TypeArray> {
 public:
  void SetSize(int32_t count) override {
    Counted("ParamArray::SetSize", this, [&] { return NumberArgument("count", count); });
    if (count < 0 || count > kMaxArraySize) {
      std::u16string text;
      qv::AppendFormat(text, u"SetSize: count %d outside 0..%d", count, kMaxArraySize);
      ThrowHostError(kCodeArraySizeRefused, internal::kSiteArraySizeRefused, text);
    }
    slots_.resize(static_cast<std::size_t>(count));
  }

  int32_t GetSize() override {
    Counted("ParamArray::GetSize", this);
    return static_cast<int32_t>(slots_.size());
  }

  void SetAt(int32_t index, ParamValue* value) override {
    Counted("ParamArray::SetAt", this, [&] { return NumberArgument("index", index); },
            value != nullptr ? internal::RecordableOf(value) : nullptr);
    RequireIndex(index, u"SetAt");
    RequireArg(value, u"SetAt: null value");
    NoteStored(value);
    value->AddRef();
    slots_[static_cast<std::size_t>(index)].Adopt(value);
  }

  void GetAt(int32_t index, ParamValue** out) override {
    Counted("ParamArray::GetAt", this, [&] { return NumberArgument("index", index); });
    RequireIndex(index, u"GetAt");
    RequireArg(out, u"GetAt: null out");
    auto& slot = slots_[static_cast<std::size_t>(index)];
    // A slot never stored reads as an empty value. Normally the array then keeps it, so that a
    // pointer to it stays valid while the array holds it, as for any stored element; in strict
    // mode it is a new one each time, which only the caller's reference keeps.
    if (!slot) {
      if (Strict()) {
        *out = new ScalarValue(QVPAR::TypeEmpty);
        return;
      }
      slot.Adopt(new ScalarValue(QVPAR::TypeEmpty));
    }
    ParamValue* value = slot.Get();
    value->AddRef();
    *out = value;
  }

 private:
  void RequireIndex(int32_t index, const char16_t* operation) const {
    if (index < 0 || static_cast<std::size_t>(index) >= slots_.size()) {
      std::u16string text;
      qv::AppendFormat(text, u"%s: index %d outside an array of size %d", operation, index,
                       static_cast<int32_t>(slots_.size()));
      ThrowHostError(kCodeIndexOutOfRange, internal::kSiteIndexOutOfRange, text);
    }
  }

  std::vector<qv::Holder<ParamValue>> slots_;
};

// The storage of freed factories, kept per thread for the next factory: a ParamHelper makes and
// drops one per descent, so this saves a heap allocation and free each time. Left out under the
// address sanitizer, which must see every free, and on Windows.
#if defined(__SANITIZE_ADDRESS__)
#define QV_STANDIN_FACTORY_STORE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_STANDIN_FACTORY_STORE 0
#endif
#endif
#if !defined(QV_STANDIN_FACTORY_STORE) && !defined(_WIN32)
#define QV_STANDIN_FACTORY_STORE 1
#endif
#if !defined(QV_STANDIN_FACTORY_STORE)
#define QV_STANDIN_FACTORY_STORE 0
#endif

#if QV_STANDIN_FACTORY_STORE
class FactoryStore final {
 public:
  FactoryStore() noexcept = default;
  FactoryStore(const FactoryStore&) = delete;
  FactoryStore& operator=(const FactoryStore&) = delete;
  ~FactoryStore() {
    while (count_ > 0) ::operator delete(blocks_[--count_]);
    closed_ = true;
  }
  // A kept block, or null.
  void* Take() noexcept { return count_ > 0 ? blocks_[--count_] : nullptr; }
  // Keeps `block`; false when it is full (or gone with its thread) and the caller frees it.
  bool Give(void* block) noexcept {
    if (closed_ || count_ == kCapacity) return false;
    blocks_[count_++] = block;
    return true;
  }

 private:
  static constexpr std::size_t kCapacity = 8;
  void* blocks_[kCapacity] = {};
  std::size_t count_ = 0;
  bool closed_ = false;
};

// Initial-exec: the host modules are loaded with the program, and this keeps each use a plain
// thread-pointer access instead of a call.
thread_local FactoryStore factory_store __attribute__((tls_model("initial-exec")));
#endif

class Factory final : public QVPAR::ValuesFactory, public internal::Recordable {
 public:
#if QV_STANDIN_FACTORY_STORE
  static void* operator new(std::size_t size) {
    if (void* block = factory_store.Take()) return block;
    return ::operator new(size);
  }
  static void operator delete(void* block) noexcept {
    if (!factory_store.Give(block)) ::operator delete(block);
  }
#endif

  Factory() noexcept { internal::TheAudit().factories.fetch_add(1, std::memory_order_relaxed); }
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  uint32_t AddRef() override {
    if (internal::Recording()) internal::Record("QVBase::AddRef", this);
    return ++refs_;
  }
  uint32_t Release() override {
    if (internal::Recording()) internal::Record("QVBase::Release", this);
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  void CreateStringValue(ParamValue** out) override {
    Make(out, "ValuesFactory::CreateStringValue", QVPAR::TypeString);
  }
  void CreateBoolValue(ParamValue** out) override {
    Make(out, "ValuesFactory::CreateBoolValue", QVPAR::TypeBool);
  }
  void CreateIntValue(ParamValue** out) override {
    Make(out, "ValuesFactory::CreateIntValue", QVPAR::TypeInt);
  }
  void CreateInt64Value(ParamValue** out) override {
    Make(out, "ValuesFactory::CreateInt64Value", QVPAR::TypeInt64);
  }
  void CreateWord32Value(ParamValue** out) override {
    Make(out, "ValuesFactory::CreateWord32Value", QVPAR::TypeWord32);
  }
  void CreateNodeValue(ParamValue** out) override {
    Counted("ValuesFactory::CreateNodeValue", this);
    RequireArg(out, u"CreateNodeValue: null out");
    *out = new NodeValue();
  }
  void CreateArrayValue(QVPAR::ParamArray** out) override {
    Counted("ValuesFactory::CreateArrayValue", this);
    RequireArg(out, u"CreateArrayValue: null out");
    *out = new ArrayValue();
  }

 private:
  ~Factory() { internal::TheAudit().factories.fetch_sub(1, std::memory_order_relaxed); }

  void Make(ParamValue** out, const char* operation, int32_t type) {
    Counted(operation, this);
    RequireArg(out, u"Create: null out");
    *out = new ScalarValue(type);
  }

  uint32_t refs_ = 1;
};

}  // namespace

const internal::Recordable* internal::RecordableOf(QVPAR::ParamValue* value) noexcept {
  return dynamic_cast<const internal::Recordable*>(value);
}

}  // namespace standin

void QVPAR_CreateValuesFactory(QVPAR::ValuesFactory** out) {
  standin::Counted("QVPAR_CreateValuesFactory", nullptr);
  standin::RequireArg(out, u"QVPAR_CreateValuesFactory: null out");
  *out = new standin::Factory();
}

void standin::SetStrictMode(bool strict) {
  standin::strict_mode.store(strict, std::memory_order_relaxed);
}

bool standin::GetStrictMode() { return standin::Strict(); }
