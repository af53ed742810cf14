#include "platform/Format.h"

#include <array>
#include <cctype>
#include <charconv>

namespace Biometrics::Format {

namespace {
template <typename Integer>
std::wstring Render(Integer value, int base) {
  std::array<char, 24> digits{};
  const auto [end, error] =
      std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  (void)error;  // 24 characters hold every 64-bit value in any base from 10 up
  std::wstring text;
  text.reserve(static_cast<std::size_t>(end - digits.data()));
  for (const char* digit = digits.data(); digit != end; ++digit) {
    text.push_back(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(*digit))));
  }
  return text;
}
}  // namespace

std::wstring Unsigned(std::uint64_t value) { return Render(value, 10); }

std::wstring Signed(std::int32_t value) { return Render(value, 10); }

std::wstring Hex(HRESULT value) { return Render(static_cast<std::uint32_t>(value), 16); }

}  // namespace Biometrics::Format
