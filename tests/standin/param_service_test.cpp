// The stand-in host's parameter container semantics.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/holder.h"
#include "host/qvpar.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/support/host_error.h"
#include "tests/support/tree_builder.h"

namespace {

using Value = qv::Holder<QVPAR::ParamValue>;
using Names = std::vector<std::u16string>;

// Gives the details of the host error by value, so a test can compare code and argument without
// owning the error object.
template <class Call>
standin::ErrorInfo HostErrorOf(Call&& call) {
  return qvtest::CatchHostErrorInfo(std::forward<Call>(call));
}

// Each test gets a fresh tree with an empty root, so names used in one test cannot collide with
// those of another.
class ParamServiceTest : public testing::Test {
 protected:
  // The value belongs to the returned Holder alone and is not in the tree until a test adds it, so
  // its reference count starts at 1.
  Value NewInt(int32_t number) {
    Value value;
    tree_.factory()->CreateIntValue(value.Out());
    value->SetValue(number);
    return value;
  }

  qvtest::Tree tree_;
};

// The names are given out of alphabetical order, so a container that sorted them would fail here.
TEST_F(ParamServiceTest, NamesKeepInsertionOrder) {
  tree_.root().Int(u"zeta", 1).Int(u"alpha", 2).Int(u"Mid", 3).Int(u"alpha2", 4);
  EXPECT_EQ(tree_.root().Names(), (Names{u"zeta", u"alpha", u"Mid", u"alpha2"}));
}

// The refused value 9 leaves no trace: A keeps its 1 and its place in front of B.
TEST_F(ParamServiceTest, AddingPresentNameThrows1043AndKeepsTheOldValue) {
  tree_.root().Int(u"A", 1).Int(u"B", 2);
  const standin::ErrorInfo info = HostErrorOf([&] { tree_.root().Int(u"A", 9); });
  EXPECT_EQ(info.module, u"QVPAR");
  EXPECT_EQ(info.code, 1043);
  EXPECT_EQ(info.arg, u"A");
  EXPECT_EQ(tree_.Render(), "{A: int 1, B: int 2}");
}

// Names are not case-folded, trimmed or normalized. U+00E9 and e followed by U+0301 look the same
// on screen but are two names here, and "Name " with its trailing space is a third spelling beside
// "Name" and "name".
TEST_F(ParamServiceTest, NamesCompareByExactCodeUnits) {
  tree_.root().Int(u"Name", 1).Int(u"name", 2).Int(u"Name ", 3).Int(u"\u00e9", 4).Int(u"e\u0301", 5);
  EXPECT_EQ(tree_.root().IntAt(u"name"), 2);
  EXPECT_EQ(tree_.root().IntAt(u"Name "), 3);
  EXPECT_EQ(tree_.root().IntAt(u"e\u0301"), 5);
  EXPECT_FALSE(tree_.root().Has(u"NAME"));
  EXPECT_FALSE(tree_.root().Has(u""));
}

TEST_F(ParamServiceTest, ManyNamesAllFoundAfterGrowth) {
  // Short names live inside their string objects: lookups must survive the entry list growing.
  qvtest::Node root = tree_.root();
  // One-unit names from U+0041 up to U+016C, each used once. Storing the index as the value shows
  // that a lookup finds its own entry and not a neighbour's.
  for (int32_t i = 0; i < 300; ++i) root.Int(std::u16string(1, static_cast<char16_t>(u'A' + i)), i);
  for (int32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(root.IntAt(std::u16string(1, static_cast<char16_t>(u'A' + i))), i);
  }
}

// Nodes of every size, below and past the one at which a node indexes its names: names that are
// prefixes of one another and share long heads are each found, and only they.
TEST_F(ParamServiceTest, NodesOfEverySizeFindExactlyTheirNames) {
  // Widening char by char is enough because decimal digits are ASCII.
  const auto decimal = [](int32_t number) {
    const std::string digits = std::to_string(number);
    return std::u16string(digits.begin(), digits.end());
  };
  // Each size gets a node of its own under the same root, named size1, size7 and so on, so the
  // nodes do not share entries.
  for (const int32_t size : {1, 7, 8, 9, 17, 64, 513}) {
    qvtest::Node node = tree_.root().AddNode(u"size" + decimal(size));
    Names names;
    // Counting starts at 1, which leaves PART_ATTRIBUTE_0 free as an absent name below. From 10
    // entries on, PART_ATTRIBUTE_1 is also a prefix of a present name.
    for (int32_t i = 1; i <= size; ++i) {
      names.push_back(u"PART_ATTRIBUTE_" + decimal(i));
      node.Int(names.back(), i);
    }
    EXPECT_EQ(node.Names(), names) << size;
    for (int32_t i = 1; i <= size; ++i) {
      EXPECT_EQ(node.IntAt(names[static_cast<std::size_t>(i - 1)]), i);
    }
    // Near misses: the empty name, the shared head alone, a number just below the range, the last
    // name with a further digit, and the first with a trailing space. For size 17 the fourth is
    // PART_ATTRIBUTE_170, which is past the end, so it is absent at each size.
    for (const std::u16string& absent : {std::u16string(), std::u16string(u"PART_ATTRIBUTE_"),
                                         u"PART_ATTRIBUTE_" + std::u16string(u"0"),
                                         names.back() + u"0", names.front() + u" "}) {
      EXPECT_FALSE(node.Has(absent)) << size;
    }
    // A name already present has to be refused at every size, whichever way the node looks it up.
    EXPECT_EQ(HostErrorOf([&] { node.Int(names.back(), 0); }).code, 1043) << size;
  }
}

// B stays between A and C with its new value. Replacing the absent D must fail and not add it, so
// the rendering is the same before and after.
TEST_F(ParamServiceTest, ReplaceKeepsPositionAndAbsentNameThrows) {
  tree_.root().Int(u"A", 1).Int(u"B", 2).Int(u"C", 3);
  Value replacement = NewInt(20);
  tree_.node()->ReplaceValue(u"B", replacement.Get());
  EXPECT_EQ(tree_.Render(), "{A: int 1, B: int 20, C: int 3}");

  const standin::ErrorInfo info =
      HostErrorOf([&] { tree_.node()->ReplaceValue(u"D", replacement.Get()); });
  EXPECT_EQ(info.code, standin::kCodeNameNotFound);
  EXPECT_EQ(info.arg, u"D");
  EXPECT_EQ(tree_.Render(), "{A: int 1, B: int 20, C: int 3}");
}

// Two ways to ask for a name that may be absent: GetValue treats it as an error that names it,
// while LookupValue returns false and gives null.
TEST_F(ParamServiceTest, GetValueOfMissingNameThrowsAndLookupGivesNull) {
  tree_.root().Int(u"A", 1);
  Value out;
  const standin::ErrorInfo info = HostErrorOf([&] { tree_.node()->GetValue(u"Missing", out.Out()); });
  EXPECT_EQ(info.code, standin::kCodeNameNotFound);
  EXPECT_EQ(info.arg, u"Missing");

  Value sentinel = NewInt(0);
  // The pointer starts as non-null to prove that LookupValue writes null and does not merely leave
  // it alone. It is a plain copy without a reference; sentinel still owns the value, so
  // overwriting the pointer leaks nothing.
  QVPAR::ParamValue* looked = sentinel.Get();
  EXPECT_FALSE(tree_.node()->LookupValue(u"Missing", &looked));
  EXPECT_EQ(looked, nullptr);
}

TEST_F(ParamServiceTest, ContainersTakeTheirOwnReference) {
  Value value = NewInt(7);
  tree_.node()->AddValue(u"V", value.Get());
  EXPECT_EQ(value->AddRef(), 3u);  // ours, the node's, this one
  EXPECT_EQ(value->Release(), 2u);

  // A read gives out the stored object itself with a reference of its own. Three are now held, by
  // value, the node and again, so AddRef returns 4 and Release 3.
  Value again;
  tree_.node()->GetValue(u"V", again.Out());
  EXPECT_EQ(again.Get(), value.Get());
  EXPECT_EQ(value->AddRef(), 4u);
  EXPECT_EQ(value->Release(), 3u);

  // Replacing drops the node's reference to the old value.
  Value other = NewInt(8);
  // The node lets go of the old value here and again does so on the next line, which leaves the
  // test's own reference: AddRef gives 2, Release 1.
  tree_.node()->ReplaceValue(u"V", other.Get());
  again.Reset();
  EXPECT_EQ(value->AddRef(), 2u);
  EXPECT_EQ(value->Release(), 1u);
}

TEST_F(ParamServiceTest, ReleasingTheRootReleasesTheWholeTree) {
  {
    qvtest::Tree tree;
    tree.root().AddNode(u"N").Int(u"I", 1).AddArray(u"Arr", 2).Str(0, u"s");
    // The five are the inner tree's root, N, I, Arr and the text. The second slot of Arr was never
    // stored or read, so no value exists for it yet.
    EXPECT_EQ(standin::GetLiveCounts().values, 5 + 1);  // five here, plus the fixture's root
  }
  // The inner tree is gone, nested node and array included; a reference kept by mistake anywhere
  // in it would leave more than the fixture's root.
  EXPECT_EQ(standin::GetLiveCounts().values, 1);
}

// The test compares with the counts at its start, so objects alive elsewhere do not disturb it. An
// object counts once however many references it has: the extra AddRef on the factory adds nothing,
// and the first Release takes nothing away.
TEST(LiveAudit, CountsFactoriesValuesAndErrorsFromCreationToLastRelease) {
  const standin::LiveCounts start = standin::GetLiveCounts();
  qv::Holder<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.Out());
  Value value;
  factory->CreateStringValue(value.Out());
  qv::Holder<QVERR::Error> error;
  QVERR_CreateError(error.Out(), u"QVSTD", 1182, "f.cpp", 1, nullptr);
  factory->AddRef();
  standin::LiveCounts now = standin::GetLiveCounts();
  EXPECT_EQ(now.factories - start.factories, 1);
  EXPECT_EQ(now.values - start.values, 1);
  EXPECT_EQ(now.errors - start.errors, 1);
  factory->Release();
  EXPECT_EQ(standin::GetLiveCounts().factories - start.factories, 1) << "one reference left";
  factory.Reset();
  value.Reset();
  error.Reset();
  EXPECT_TRUE(standin::GetLiveCounts() == start);
}

// The text with U+1F600 needs a surrogate pair in UTF-16, so it also shows that units beyond the
// simple range are kept.
TEST_F(ParamServiceTest, StringValueGivesItsTextNeverNull) {
  tree_.root().Str(u"Empty", u"").Str(u"Text", u"caf\u00e9 \U0001F600");
  EXPECT_EQ(tree_.root().StrAt(u"Empty"), u"");
  EXPECT_EQ(tree_.root().StrAt(u"Text"), u"caf\u00e9 \U0001F600");

  // A string value that was never set must still point at a terminator, so callers can read the
  // text without a null check. The pointer belongs to the value, which has to stay alive while it
  // is read.
  Value fresh;
  tree_.factory()->CreateStringValue(fresh.Out());
  const char16_t* text = nullptr;
  fresh->GetValue(&text);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, u'\0');
}

// The extreme numbers would show a lost sign or a cut width: 0xFFFFFFFF has to render as
// 4294967295, not as -1, and INT64_MIN must keep its 64 bits.
TEST_F(ParamServiceTest, ScalarKindsRoundTrip) {
  tree_.root()
      .Bool(u"B", true)
      .Int(u"I", INT32_MIN)
      .Int64(u"L", INT64_MIN)
      .Word32(u"W", 0xFFFFFFFFu)
      .AddNode(u"N");
  EXPECT_EQ(tree_.Render(),
            "{B: bool 1, I: int -2147483648, L: int64 -9223372036854775808, W: word32 4294967295,"
            " N: {}}");
  const Names expected{u"B", u"I", u"L", u"W", u"N"};
  const std::vector<int32_t> types{QVPAR::TypeBool, QVPAR::TypeInt, QVPAR::TypeInt64,
                                   QVPAR::TypeWord32, QVPAR::TypeNode};
  // The lists of names and types run in parallel, so a kind added to one needs its entry at the
  // same place in the other.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tree_.root().TypeOf(expected[i]), types[i]);
  }
}

// A bool is set and read as int32, but any non-zero number is stored as 1, so 5 reads back as 1.
// Starting read at -1 tells a written result from an untouched one.
TEST_F(ParamServiceTest, BoolStoresOneOrZero) {
  Value flag;
  tree_.factory()->CreateBoolValue(flag.Out());
  flag->SetValue(int32_t{5});
  int32_t read = -1;
  flag->GetValue(&read);
  EXPECT_EQ(read, 1);
}

// Each access of a kind that does not fit throws the host's wrong-kind error.
TEST_F(ParamServiceTest, WrongKindAccessThrows) {
  Value text, number, int64_value, word, node, empty;
  qv::Holder<QVPAR::ParamArray> array;
  QVPAR::ValuesFactory* factory = tree_.factory();
  factory->CreateStringValue(text.Out());
  factory->CreateIntValue(number.Out());
  factory->CreateInt64Value(int64_value.Out());
  factory->CreateWord32Value(word.Out());
  factory->CreateNodeValue(node.Out());
  factory->CreateArrayValue(array.Out());
  array->SetSize(1);
  // Reading a slot that was never stored is how the test gets a value of the empty kind.
  array->GetAt(0, empty.Out());

  const char16_t* t = nullptr;
  int32_t i = 0;
  int64_t l = 0;
  uint32_t w = 0;
  QVPAR::ParamNode* n = nullptr;
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // The type of the argument picks the overload, so each case asks for one exact kind. Nothing is
  // converted, even where the number would fit: 1 as int64 is refused by an int value. Arrays and
  // nodes are told apart as well, and an empty value takes no text.
  const std::vector<Case> cases = {
      {"int getter on text", [&] { text->GetValue(&i); }},
      {"node getter on text", [&] { text->GetValue(&n); }},
      {"int64 setter on int", [&] { number->SetValue(int64_t{1}); }},
      {"word getter on int", [&] { number->GetValue(&w); }},
      {"text setter on int64", [&] { int64_value->SetValue(u"x"); }},
      {"int getter on word", [&] { word->GetValue(&i); }},
      {"text getter on node", [&] { node->GetValue(&t); }},
      {"int setter on node", [&] { node->SetValue(int32_t{1}); }},
      {"int64 getter on array", [&] { array->GetValue(&l); }},
      {"node getter on array", [&] { array->GetValue(&n); }},
      {"int getter on empty", [&] { empty->GetValue(&i); }},
      {"text setter on empty", [&] { empty->SetValue(u"x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HostErrorOf(c.call).code, standin::kCodeWrongKind);
  }
}

// The array stands alone, outside the tree, with three unstored slots, so valid indexes are 0 to
// 2.
class ArrayTest : public ParamServiceTest {
 protected:
  void SetUp() override {
    tree_.factory()->CreateArrayValue(array_.Out());
    array_->SetSize(3);
  }
  qv::Holder<QVPAR::ParamArray> array_;
};

// Storing at index 1 fills that slot without moving the others, and the size stays 3.
TEST_F(ArrayTest, StoredElementsReadBackAndUnstoredReadEmpty) {
  Value value = NewInt(42);
  array_->SetAt(1, value.Get());
  EXPECT_EQ(array_->GetSize(), 3);
  EXPECT_EQ(array_->GetType(), QVPAR::TypeArray);
  EXPECT_EQ(qvtest::RenderValue(array_.Get()), "[empty, int 42, empty]");

  // The first read of an unstored slot creates an empty value and the array keeps it; the second
  // read must give the same object, not a new one.
  Value first, second;
  array_->GetAt(0, first.Out());
  array_->GetAt(0, second.Out());
  EXPECT_EQ(first->GetType(), QVPAR::TypeEmpty);
  EXPECT_EQ(first.Get(), second.Get()) << "an unstored element, once read, is kept";

  // A lookup borrows what it reads from its container: the pointer must outlive the reference
  // it came with, also for an element that was never stored.
  Value third;
  array_->GetAt(2, third.Out());
  // From here on, just the array's own reference keeps the value alive. If the array did not keep
  // what it handed out, the reset would destroy the value and the call on the borrowed pointer
  // would reach a dead object.
  QVPAR::ParamValue* borrowed = third.Get();
  third.Reset();
  EXPECT_EQ(borrowed->GetType(), QVPAR::TypeEmpty);
}

TEST_F(ArrayTest, IndexOutsideTheArrayThrowsWithClearText) {
  Value value = NewInt(1);
  // The indexes -1 and 3 are the nearest ones outside a size of 3; the two extremes would expose a
  // range check that overflows or drops the sign.
  for (int32_t index : {-1, 3, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    Value out;
    const standin::ErrorInfo get = HostErrorOf([&] { array_->GetAt(index, out.Out()); });
    EXPECT_EQ(get.code, standin::kCodeIndexOutOfRange);
    EXPECT_NE(get.arg.find(u"index " + qv::FromUtf8(std::to_string(index))), std::u16string::npos)
        << qv::ToUtf8(get.arg);
    EXPECT_EQ(HostErrorOf([&] { array_->SetAt(index, value.Get()); }).code,
              standin::kCodeIndexOutOfRange);
  }
  // The refused SetAt calls stored nothing, and the array still has its three slots.
  EXPECT_EQ(qvtest::RenderValue(array_.Get()), "[empty, empty, empty]");
}

// Growing from 3 to 5 keeps the stored 5 at index 2 and adds empty slots behind it. Shrinking to 2
// cuts that index off, so the array releases the value: one reference is left, and AddRef returns
// 2.
TEST_F(ArrayTest, SetSizeGrowsShrinksAndRefusesBadCounts) {
  Value value = NewInt(5);
  array_->SetAt(2, value.Get());
  array_->SetSize(5);
  EXPECT_EQ(qvtest::RenderValue(array_.Get()), "[empty, empty, int 5, empty, empty]");
  array_->SetSize(2);
  EXPECT_EQ(value->AddRef(), 2u) << "shrinking drops the array's reference";
  // Undoes the AddRef made for the check, so the Holder's reference is the last one again.
  value->Release();
  array_->SetSize(0);
  EXPECT_EQ(array_->GetSize(), 0);

  // Zero was accepted just above, so -1 is the first refused count below and kMaxArraySize + 1 the
  // first above. A refusal leaves the size as it was, at 0.
  for (int32_t count : {-1, INT32_MIN, standin::kMaxArraySize + 1, INT32_MAX}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(HostErrorOf([&] { array_->SetSize(count); }).code, standin::kCodeArraySizeRefused);
  }
  EXPECT_EQ(array_->GetSize(), 0);
}

}  // namespace
