// The test tree builder and its canonical rendering, which other tests rely on.
#include <gtest/gtest.h>

#include "standin/standin_control.h"
#include "tests/support/host_error.h"
#include "tests/support/tree_builder.h"

namespace {

TEST(TreeBuilder, RendersEveryKindInOrderWithEscapes) {
  qvtest::Tree tree;
  qvtest::Node root = tree.root();
  // 1LL << 40 does not fit in 32 bits, so a value cut short on its way would show in the
  // rendering.
  root.Str(u"Quote", u"say \"hi\" \\ \u00fc").Int64(u"Big", 1LL << 40).Word32(u"W", 7);
  qvtest::Array array = root.AddArray(u"Arr", 4);
  array.Int(0, -1).Bool(1, false);
  array.AddNode(2).Int(u"X", 9);
  // The new array's single element is never stored, hence "[empty]" in the expected text.
  array.AddArray(3, 1);
  EXPECT_EQ(tree.Render(),
            "{Quote: str \"say \\\"hi\\\" \\\\ \xc3\xbc\", Big: int64 1099511627776, W: word32 7,"
            " Arr: [int -1, bool 0, {X: int 9}, [empty]]}");
}

TEST(TreeBuilder, ReadsBackKindsAndContents) {
  qvtest::Tree tree;
  // AddArray returns the array and not the node, so Int(1, 5) stores at index 1 of A. Index 0
  // stays unset and reads as TypeEmpty below.
  tree.root().AddNode(u"Inner").Str(u"S", u"text").AddArray(u"A", 2).Int(1, 5);
  qvtest::Node inner = tree.root().NodeAt(u"Inner");
  EXPECT_EQ(inner.TypeOf(u"S"), QVPAR::TypeString);
  EXPECT_EQ(inner.TypeOf(u"Nope"), -1);
  EXPECT_EQ(inner.StrAt(u"S"), u"text");
  qvtest::Array array = inner.ArrayAt(u"A");
  EXPECT_EQ(array.Size(), 2);
  EXPECT_EQ(array.TypeAt(0), QVPAR::TypeEmpty);
  EXPECT_EQ(array.TypeAt(1), QVPAR::TypeInt);
  // S holds a string, so ArrayAt ends in the host's wrong-kind error and returns no array.
  EXPECT_EQ(qvtest::CatchHostErrorInfo([&] { inner.ArrayAt(u"S"); }).code,
            standin::kCodeWrongKind);
}

}  // namespace
