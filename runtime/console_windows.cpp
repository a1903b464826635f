/*
 * Fetches arguments and environment values from the system in UTF-16 and turns them into UTF-8
 * through ToUtf8, and switches the standard streams to untranslated bytes.
 */
#include "runtime/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/wide.h"

namespace qv {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

void UseBinaryStdio() noexcept {
  for (std::FILE* stream : {stdin, stdout, stderr}) {
    // Flushed before the switch, so that text already buffered goes out under the mode it was
    // written in.
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
  }
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // The two lists must agree in length; otherwise main's own arguments are returned unconverted.
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::wstring_view argument(wide[i]);
    arguments.push_back(ToUtf8(std::u16string(argument.begin(), argument.end())));
  }
  // One call frees the whole list, pointers and texts together, so it comes after the last copy.
  LocalFree(wide);
  return arguments;
}

std::string EnvironmentVariable(const char* name) {
  const std::wstring wide_name(name, name + std::strlen(name));
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::string();
  const std::wstring_view text(value);
  return ToUtf8(std::u16string(text.begin(), text.end()));
}

}  // namespace qv
