// The parameter tree dump. Each line, indentation included, is written by one print after
// what it shows has been read, so that a failure while a value is read leaves no partial line
// behind. A nested node's header needs only the name: it is printed before the node is read.
#include <string>

#include "paramhelper/internal.h"
#include "paramhelper/paramhelper.h"
#include "runtime/wide.h"

void DumpTree(std::wostream& stream, ParamHelper& source) {
  QVPAR::ParamNode* node = source.GetNode();
  if (node == nullptr) {
    stream << L"Not assign !\n";
    return;
  }
  DumpNode(1, node);
}

void DumpNode(uint32_t depth, QVPAR::ParamNode* node) {
  QVPAR::NameList names;
  node->GetNames(names);
  const std::u16string indent(depth > 1 ? depth - 1 : 0, u'\t');
  const char16_t* tabs = indent.c_str();
  for (const std::u16string& name : names) {
    qv::Holder<QVPAR::ParamValue> value;
    if (!node->LookupValue(name.c_str(), value.Out())) continue;

    switch (value->GetType()) {
      case QVPAR::TypeEmpty:
        qv::WidePrintf(u"%lsempty\n", tabs);
        break;
      case QVPAR::TypeString: {
        const char16_t* text = nullptr;
        value->GetValue(&text);
        qv::WidePrintf(u"%lsstr: name:%ls,value:%ls\n", tabs, name.c_str(), text);
        break;
      }
      case QVPAR::TypeBool: {
        int32_t flag = 0;
        value->GetValue(&flag);
        qv::WidePrintf(flag != 0 ? u"%lsbool: name:%ls,value: true\n"
                                 : u"%lsbool: name:%ls,value: false\n",
                       tabs, name.c_str());
        break;
      }
      case QVPAR::TypeInt: {
        int32_t number = 0;
        value->GetValue(&number);
        qv::WidePrintf(u"%lsint: name:%ls,value:%d\n", tabs, name.c_str(), number);
        break;
      }
      case QVPAR::TypeNode: {
        qv::WidePrintf(u"%ls[%ls]\n", tabs, name.c_str());
        QVPAR::ParamNode* child = nullptr;
        value->GetValue(&child);
        DumpNode(depth + 1, child);
        break;
      }
      case QVPAR::TypeArray:
        qv::WidePrintf(u"%ls<%ls>\n", tabs, name.c_str());
        break;
      default:
        break;
    }
  }
}
