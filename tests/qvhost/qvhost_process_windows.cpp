// Under Windows (and wine) qvhost is started with CreateProcessW, its arguments, folder and
// environment in UTF-16, so that text outside ASCII reaches it unchanged.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "runtime/wide.h"
#include "tests/qvhost/qvhost_process.h"

namespace qvhost_test {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

std::wstring Wide(const std::string& utf8) {
  const std::u16string text = qv::FromUtf8(utf8);
  return std::wstring(text.begin(), text.end());
}

std::wstring SystemPath(const std::string& utf8) {
  std::wstring path = Wide(utf8);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool SameName(const std::wstring& entry, const std::wstring& name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()), name.c_str(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

std::wstring NameOf(const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); }

// This process's environment without QVHOST_PLUGIN and the names `extra` sets, then `extra`,
// as a block of null-terminated entries ending in an empty one.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::wstring> added;
  for (const std::string& entry : extra) added.push_back(Wide(entry));
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    const std::wstring current(entry);
    bool dropped = SameName(current, L"QVHOST_PLUGIN");
    for (const std::wstring& replacement : added) {
      dropped = dropped || SameName(current, NameOf(replacement));
    }
    if (!dropped) block.append(current).push_back(L'\0');
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const std::wstring& entry : added) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

HANDLE OpenInherited(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(SystemPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::string MakeScratchFolder() {
  // In the working folder, not the system's temporary one: the source files are named by the
  // build machine's absolute paths, which Windows reads on the working folder's drive.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        std::filesystem::current_path() /
        ("qvhost_test_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(counter++));
    std::error_code error;
    if (std::filesystem::create_directory(folder, error)) return folder.string();
  }
  return std::string();
}

int RunProgram(const std::string& folder, const std::string& program,
               const std::vector<std::string>& args, const std::vector<std::string>& environment,
               const std::string& in, const std::string& out, const std::string& err,
               const std::string& shell_setup) {
  if (!shell_setup.empty()) return -1;
  const std::wstring application = SystemPath(program);
  std::wstring line;
  AppendQuoted(line, application);
  for (const std::string& arg : args) AppendQuoted(line, Wide(arg));
  std::wstring block = EnvironmentBlock(environment);
  const std::wstring directory = SystemPath(folder);

  HANDLE input = OpenInherited(in, GENERIC_READ, OPEN_EXISTING);
  HANDLE output = OpenInherited(out, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE error = OpenInherited(err, GENERIC_WRITE, CREATE_ALWAYS);
  int status = -1;
  if (input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE &&
      error != INVALID_HANDLE_VALUE) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, block.data(), directory.c_str(), &startup,
                       &process)) {
      WaitForSingleObject(process.hProcess, INFINITE);
      DWORD code = 0;
      // Codes from 0xC0000000 up are the system's for a crash, not an exit.
      if (GetExitCodeProcess(process.hProcess, &code) && code < 0xC0000000u) {
        status = static_cast<int>(code);
      }
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  }
  for (HANDLE handle : {input, output, error}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  return status;
}

std::string ProgramFile(const std::string& name) { return name + ".exe"; }
std::string LibraryFile(const std::string& name) { return name + ".dll"; }

}  // namespace qvhost_test
