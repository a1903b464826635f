// The parameter tree dump. Each line is composed whole, indentation first, and written with one
// print, so that a failure while a value is read leaves no partial line behind.
#include <string>

#include "paramhelper/internal.h"
#include "paramhelper/paramhelper.h"
#include "runtime/wide.h"

namespace {

// Prints the entries of `node` at `depth`, composing each line in `line`, whose storage is
// reused from line to line and level to level.
void DumpEntries(uint32_t depth, QVPAR::ParamNode* node, std::u16string& line) {
  QVPAR::NameList names;
  node->GetNames(names);
  const std::size_t tabs = depth > 1 ? depth - 1 : 0;
  for (const std::u16string& name : names) {
    qv::Holder<QVPAR::ParamValue> value;
    if (!node->LookupValue(name.c_str(), value.Out())) continue;

    line.assign(tabs, u'\t');
    QVPAR::ParamNode* child = nullptr;
    switch (value->GetType()) {
      case QVPAR::TypeEmpty:
        line += u"empty\n";
        break;
      case QVPAR::TypeString: {
        const char16_t* text = nullptr;
        value->GetValue(&text);
        qv::AppendFormat(line, u"str: name:%ls,value:%ls\n", name.c_str(), text);
        break;
      }
      case QVPAR::TypeBool: {
        int32_t flag = 0;
        value->GetValue(&flag);
        qv::AppendFormat(line,
                         flag != 0 ? u"bool: name:%ls,value: true\n"
                                   : u"bool: name:%ls,value: false\n",
                         name.c_str());
        break;
      }
      case QVPAR::TypeInt: {
        int32_t number = 0;
        value->GetValue(&number);
        qv::AppendFormat(line, u"int: name:%ls,value:%d\n", name.c_str(), number);
        break;
      }
      case QVPAR::TypeNode:
        value->GetValue(&child);
        qv::AppendFormat(line, u"[%ls]\n", name.c_str());
        break;
      case QVPAR::TypeArray:
        qv::AppendFormat(line, u"<%ls>\n", name.c_str());
        break;
      default:
        continue;
    }
    qv::WidePrintf(u"%ls", line.c_str());
    if (child != nullptr) DumpEntries(depth + 1, child, line);
  }
}

}  // namespace

void DumpTree(std::wostream& stream, ParamHelper& source) {
  QVPAR::ParamNode* node = source.GetNode();
  if (node == nullptr) {
    stream << L"Not assign !\n";
    return;
  }
  DumpNode(1, node);
}

void DumpNode(uint32_t depth, QVPAR::ParamNode* node) {
  std::u16string line;
  DumpEntries(depth, node, line);
}
