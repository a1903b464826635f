// The helper object and path lookup.
//
// A path is never split into new strings. A value path is cut at its last separator: its name is
// a suffix of the caller's string and so already null-terminated for the host. A container path
// is copied once into a PathBuffer, or, when the caller lends its string (FindValueIn), read
// where it stands; either way each segment is null-terminated in place, by writing a null over
// the separator behind it (a SeparatorCut), for as long as the host looks it up.
//
// A walk holds a counted reference to each value it passes through while it uses it, and hands
// the last one to its caller, who keeps it for as long as the container it names is used. So a
// walk stays sound on a host that hands out a value its container does not keep (an array
// element never stored, as the contract allows).
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "paramhelper/internal.h"
#include "paramhelper/paramhelper.h"
#include "runtime/wide.h"

namespace qv::paramhelper {

namespace {

constexpr uint64_t kLanes = 0x0001000100010001ull;
constexpr uint64_t kHighBits = 0x8000800080008000ull;

// Four code units read as one word, the first in the low 16 bits on every byte order.
uint64_t Load4(const char16_t* at) noexcept {
  return static_cast<uint64_t>(at[0]) | static_cast<uint64_t>(at[1]) << 16 |
         static_cast<uint64_t>(at[2]) << 32 | static_cast<uint64_t>(at[3]) << 48;
}

// A word with the high bit of each 16-bit lane set where the lane is a separator; exact (no
// false lanes), so the lowest and highest set bits name the first and last separator.
uint64_t SeparatorLanes(uint64_t word) noexcept {
  const uint64_t x = word ^ (kLanes * kSeparator);
  return ~(((x & ~kHighBits) + ~kHighBits) | x | ~kHighBits) & kHighBits;
}

int LowestLane(uint64_t lanes) noexcept { return __builtin_ctzll(lanes) / 16; }
int HighestLane(uint64_t lanes) noexcept { return (63 - __builtin_clzll(lanes)) / 16; }

#if defined(__SSE2__)
// Two mask bits for each of the eight code units at `at` that is a separator.
unsigned SeparatorMask8(const char16_t* at) noexcept {
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i separators = _mm_set1_epi16(static_cast<short>(kSeparator));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, separators)));
}
#endif

}  // namespace

const char16_t* FindSeparator(const char16_t* begin, const char16_t* end) noexcept {
  const char16_t* at = begin;
#if defined(__SSE2__)
  for (; end - at >= 8; at += 8) {
    const unsigned mask = SeparatorMask8(at);
    if (mask != 0) return at + __builtin_ctz(mask) / 2;
  }
#endif
  for (; end - at >= 4; at += 4) {
    const uint64_t lanes = SeparatorLanes(Load4(at));
    if (lanes != 0) return at + LowestLane(lanes);
  }
  for (; at != end; ++at) {
    if (*at == kSeparator) return at;
  }
  return end;
}

const char16_t* FindLastSeparator(const char16_t* begin, const char16_t* end) noexcept {
  const char16_t* at = end;
#if defined(__SSE2__)
  for (; at - begin >= 8; at -= 8) {
    const unsigned mask = SeparatorMask8(at - 8);
    if (mask != 0) return at - 8 + (31 - __builtin_clz(mask)) / 2;
  }
#endif
  for (; at - begin >= 4; at -= 4) {
    const uint64_t lanes = SeparatorLanes(Load4(at - 4));
    if (lanes != 0) return at - 4 + HighestLane(lanes);
  }
  while (at != begin) {
    --at;
    if (*at == kSeparator) return at;
  }
  return nullptr;
}

int32_t IndexOf(std::u16string_view name) noexcept { return WideToInt(name); }

PathBuffer::PathBuffer(std::u16string_view text) {
  if (text.size() >= kInline) {
    heap_ = std::make_unique<char16_t[]>(text.size() + 1);
    data_ = heap_.get();
  }
  std::copy(text.begin(), text.end(), data_);
  data_[text.size()] = u'\0';
}

}  // namespace qv::paramhelper

using namespace qv::paramhelper;

ParamHelper::ParamHelper(QVPAR::ParamNode* node) {
  SetNode(node);
  QVPAR_CreateValuesFactory(factory_.Out());
}

ParamHelper::ParamHelper() { QVPAR_CreateValuesFactory(factory_.Out()); }

ParamHelper::~ParamHelper() = default;

void ParamHelper::RequireNode(const char16_t* path) const {
  if (node_ == nullptr) Raise(kCodeNotFound, kLineNoNode, path);
}

[[gnu::flatten]] void ParamHelper::FindValue(const std::u16string& path,
                                             qv::Holder<QVPAR::ParamValue>& holder) {
  const char16_t* separator = FindLastSeparator(path.data(), path.data() + path.size());
  if (separator == nullptr) Raise(kCodeBadPath, kLineValuePathSyntax, path.c_str());
  const std::size_t last = static_cast<std::size_t>(separator - path.data());
  RequireNode(path.c_str());

  const char16_t* name = path.c_str() + last + 1;
  QVPAR::ParamNode* node = nullptr;
  QVPAR::ParamArray* array = nullptr;
  qv::Holder<QVPAR::ParamValue> container;
  if (FindContainerIn(std::u16string_view(path.data(), last), &node, &array, container)) {
    node->GetValue(name, holder.Out());
  } else {
    array->GetAt(IndexOf(std::u16string_view(name, path.size() - last - 1)), holder.Out());
  }
}

void ParamHelper::FindValueIn(std::u16string& path, qv::Holder<QVPAR::ParamValue>& holder) {
  FindValueIn(path.data(), path.size(), holder);
}

[[gnu::flatten]] void ParamHelper::FindValueIn(char16_t* text, std::size_t length,
                                               qv::Holder<QVPAR::ParamValue>& holder) {
  const char16_t* separator = FindLastSeparator(text, text + length);
  if (separator == nullptr) Raise(kCodeBadPath, kLineValuePathSyntax, text);
  const std::size_t last = static_cast<std::size_t>(separator - text);
  RequireNode(text);

  const char16_t* name = text + last + 1;
  QVPAR::ParamNode* node = nullptr;
  QVPAR::ParamArray* array = nullptr;
  qv::Holder<QVPAR::ParamValue> container;
  bool in_node = true;
  if (last == 0) {
    node = node_;
  } else {
    // The container path ends where the value's name begins, as in a copy of it.
    const SeparatorCut cut(text + last);
    in_node = FindContainerAt(text, last, &node, &array, container);
  }
  if (in_node) {
    node->GetValue(name, holder.Out());
  } else {
    array->GetAt(IndexOf(std::u16string_view(name, length - last - 1)), holder.Out());
  }
}

bool ParamHelper::FindContainer(const std::u16string& path, QVPAR::ParamNode** node,
                                QVPAR::ParamArray** array) {
  qv::Holder<QVPAR::ParamValue> keep;
  return FindContainer(path, node, array, keep);
}

bool ParamHelper::FindContainer(const std::u16string& path, QVPAR::ParamNode** node,
                                QVPAR::ParamArray** array, qv::Holder<QVPAR::ParamValue>& keep) {
  *node = nullptr;
  *array = nullptr;
  keep.Reset();
  RequireNode(path.c_str());
  return FindContainerIn(path, node, array, keep);
}

QVPAR::ParamValue* ParamHelper::WalkPath(const std::u16string& path) {
  qv::Holder<QVPAR::ParamValue> value;
  WalkPath(path, value);
  return value.Get();
}

void ParamHelper::WalkPath(const std::u16string& path, qv::Holder<QVPAR::ParamValue>& holder) {
  holder.Reset();
  if (path.empty()) return;
  RequireNode(path.c_str());
  PathBuffer buffer(path);
  holder = WalkSegments(buffer.data(), path.size());
}

bool ParamHelper::FindContainerIn(std::u16string_view path, QVPAR::ParamNode** node,
                                  QVPAR::ParamArray** array, qv::Holder<QVPAR::ParamValue>& keep) {
  *node = nullptr;
  *array = nullptr;
  keep.Reset();
  if (path.empty()) {
    *node = node_;
    return true;
  }
  PathBuffer buffer(path);
  return FindContainerAt(buffer.data(), path.size(), node, array, keep);
}

bool ParamHelper::FindContainerAt(char16_t* text, std::size_t length, QVPAR::ParamNode** node,
                                  QVPAR::ParamArray** array, qv::Holder<QVPAR::ParamValue>& keep) {
  keep = WalkSegments(text, length);
  const int32_t type = keep->GetType();
  if (type == QVPAR::TypeNode) {
    keep->GetValue(node);
    return true;
  }
  if (type == QVPAR::TypeArray) {
    *array = static_cast<QVPAR::ParamArray*>(keep.Get());
    return false;
  }
  Raise(kCodeBadPath, kLineNotContainer, text);
}

// Looks the head segment up in this helper's node, then goes on below it: into a node through a
// temporary helper around that node (one per descent, each with its own factory), into an array
// by reading the next segment as an index. Each value fetched is held until the next one has
// been fetched from it; the last is handed to the caller.
qv::Holder<QVPAR::ParamValue> ParamHelper::WalkSegments(char16_t* text, std::size_t length) {
  RequireNode(text);
  const std::size_t head_end = static_cast<std::size_t>(FindSeparator(text, text + length) - text);
  const bool split = head_end != length;

  qv::Holder<QVPAR::ParamValue> value;
  {
    const SeparatorCut cut(split ? text + head_end : nullptr);
    if (!node_->LookupValue(text, value.Out())) Raise(kCodeNotFound, kLineSegmentMissing, text);
  }

  char16_t* rest = split ? text + head_end + 1 : text + length;
  std::size_t rest_length = split ? length - head_end - 1 : 0;
  for (;;) {
    if (rest_length == 0) return value;

    const int32_t type = value->GetType();
    if (type == QVPAR::TypeNode) {
      QVPAR::ParamNode* child = nullptr;
      value->GetValue(&child);
      ParamHelper inner(child);
      return inner.WalkSegments(rest, rest_length);
    }
    if (type != QVPAR::TypeArray) Raise(kCodeNotFound, kLineSegmentNotContainer, rest);

    const std::u16string_view tail(rest, rest_length);
    const std::size_t index_end = tail.find(kSeparator);
    qv::Holder<QVPAR::ParamValue> element;
    static_cast<QVPAR::ParamArray*>(value.Get())
        ->GetAt(IndexOf(tail.substr(0, index_end)), element.Out());
    value = std::move(element);
    if (index_end == std::u16string_view::npos) {
      rest_length = 0;
    } else {
      rest += index_end + 1;
      rest_length -= index_end + 1;
    }
  }
}
