#include "platform/CText.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <optional>

namespace Biometrics::detail {

namespace {

constexpr DWORD kErrorInvalidFlags = 1004;
constexpr DWORD kErrorNoUnicodeTranslation = 1113;

// Reads a terminated text in the current locale in one go, into `room` wide characters (0: only
// counts them), and answers as MultiByteToWideChar does on success: the characters with the
// terminator. Nullopt where the reading fails or does not fit; the call then reads the text a
// character at a time, which finds out why, and writes what it would have written.
std::optional<int> ReadTerminated(const char* text, wchar_t* out, int room) {
  std::mbstate_t state{};
  const char* rest = text;
  // With a state of its own mbsrtowcs shares nothing between threads.
  const std::size_t read = std::mbsrtowcs(  // NOLINT(concurrency-mt-unsafe)
      room > 0 ? out : nullptr, &rest, static_cast<std::size_t>(room), &state);
  if (read == static_cast<std::size_t>(-1) || (room > 0 && rest != nullptr) ||
      read >= static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  return static_cast<int>(read) + 1;
}

}  // namespace

errno_t WideToMultiByte(size_t* pReturnValue, char* mbstr, size_t sizeInWords, const wchar_t* wcstr,
                        size_t count) {
  errno_t result = 0;
  std::size_t stored = 0;
  const auto fail = [&](errno_t error) {
    if (mbstr != nullptr && sizeInWords > 0) {
      mbstr[0] = '\0';
    }
    result = error;
  };
  if (mbstr == nullptr || sizeInWords == 0 || wcstr == nullptr) {
    fail(EINVAL);
  } else {
    // Character by character into a scratch buffer, so that a character whose bytes would not
    // fit is refused whole; wcstr[i] is read only while fewer than `count` bytes are stored.
    std::mbstate_t state{};
    for (std::size_t index = 0; stored < count; ++index) {
      const wchar_t character = wcstr[index];
      if (character == L'\0') {
        break;
      }
      char bytes[MB_LEN_MAX];
      // With a state of its own wcrtomb shares nothing between threads.
      const std::size_t length =
          std::wcrtomb(bytes, character, &state);  // NOLINT(concurrency-mt-unsafe)
      // glibc turns some characters into nothing (tag characters in the "C" locale): dropping
      // them silently would change the text, so they count as unrepresentable.
      if (length == static_cast<std::size_t>(-1) || length == 0) {
        fail(EILSEQ);
        break;
      }
      // A count below the buffer's size ends the conversion before this character; one that
      // reaches the buffer's end ends nothing, and the text does not fit.
      if (length > count - stored && count < sizeInWords) {
        break;
      }
      if (stored + length >= sizeInWords) {
        fail(ERANGE);
        break;
      }
      std::memcpy(mbstr + stored, bytes, length);
      stored += length;
    }
    if (result == 0) {
      mbstr[stored] = '\0';
    }
  }
  if (pReturnValue != nullptr) {
    *pReturnValue = result == 0 ? stored + 1 : 0;
  }
  return result;
}

int MultiByteToWide(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                    wchar_t* lpWideCharStr, int cchWideChar, DWORD* lastError) {
  if (CodePage != CP_ACP) {  // NOLINT(bugprone-branch-clone)
    *lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (dwFlags != 0) {
    *lastError = kErrorInvalidFlags;
    return 0;
  }
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    *lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (cbMultiByte == -1) {
    if (const std::optional<int> whole =
            ReadTerminated(lpMultiByteStr, lpWideCharStr, cchWideChar)) {
      return *whole;
    }
  }
  // The ANSI code page here is whatever the C library's current locale reads.
  const std::size_t length =
      cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
  std::mbstate_t state{};
  std::size_t offset = 0;
  int produced = 0;
  while (offset < length) {
    wchar_t character = L'\0';
    const std::size_t used = std::mbrtowc(  // NOLINT(concurrency-mt-unsafe): own state
        &character, lpMultiByteStr + offset, length - offset, &state);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      *lastError = kErrorNoUnicodeTranslation;
      return 0;
    }
    if (produced == INT_MAX || (cchWideChar > 0 && produced >= cchWideChar)) {
      *lastError = cchWideChar > 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER;
      return 0;
    }
    if (cchWideChar > 0) {
      lpWideCharStr[produced] = character;
    }
    ++produced;
    offset += used == 0 ? 1 : used;
  }
  return produced;
}

}  // namespace Biometrics::detail
