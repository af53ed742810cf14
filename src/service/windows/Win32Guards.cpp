#include "service/windows/Win32Guards.h"

#include "platform/Utf8.h"

#include <string>

namespace Biometrics::service {

std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  const LocalMemory owned(text);
  std::wstring message = length == 0 ? std::wstring(L"error") : std::wstring(text, length);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return ToUtf8(message) + " (" + std::to_string(error) + ")";
}

}  // namespace Biometrics::service
