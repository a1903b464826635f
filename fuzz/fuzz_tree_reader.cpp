// qvhost's tree reader on arbitrary bytes as a tree file.
//
// Checks, beyond sanitizers: the reader either builds a tree or refuses the text with an
// InputError, and nothing else; a tree it built is written and read back to the same text;
// nothing is alive afterwards, whichever way the input went.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "host/holder.h"
#include "qvhost/tree_file.h"
#include "standin/standin_control.h"

namespace {

// Reads `text`; false when it was refused.
bool Read(std::string_view text, QVPAR::ValuesFactory* factory, qvhost::HostTree& tree) {
  try {
    tree = qvhost::ReadTree("fuzz.json", text, factory);
    return true;
  } catch (const qvhost::InputError& error) {
    if (std::string(error.what()).find("fuzz.json") == std::string::npos) {
      qvfuzz::Fail(std::string("a refusal that does not name the file: ") + error.what());
    }
    return false;
  } catch (const std::exception& error) {
    qvfuzz::Fail(std::string("the reader threw something other than an input error: ") +
                 error.what());
  } catch (...) {
    qvfuzz::Fail("the reader threw something other than an input error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::QuietHost(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    qv::Holder<QVPAR::ValuesFactory> factory;
    QVPAR_CreateValuesFactory(factory.Out());
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qvhost::HostTree tree;
    if (Read(text, factory.Get(), tree)) {
      const std::string written = qvhost::FormatDocument(qvhost::NodeToJson(tree.root));
      qvhost::HostTree again;
      if (!Read(written, factory.Get(), again)) qvfuzz::Fail("the written tree was refused");
      const std::string rewritten = qvhost::FormatDocument(qvhost::NodeToJson(again.root));
      if (rewritten != written) {
        qvfuzz::Fail("writing the tree read back gives other text:\n" + written + "\n---\n" +
                     rewritten);
      }
    }
  }
  qvfuzz::CheckAudit();
  return 0;
}
