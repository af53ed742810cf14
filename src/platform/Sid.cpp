#include "platform/Sid.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace Biometrics::sim::detail {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::uint64_t kMaxAuthority = (std::uint64_t{1} << 48U) - 1;

std::invalid_argument NotASid(std::string_view text) {
  return std::invalid_argument(R"(not a SID: ")" + std::string(text) +
                               R"("; expected text such as "S-1-5-21-1-2-3-1001")");
}

// One run of decimal digits, without sign or blanks, that fits `limit`.
std::optional<std::uint64_t> ParseComponent(std::string_view digits, std::uint64_t limit) {
  if (digits.empty() || digits.size() > 20) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

SidBytes ParseSid(std::string_view text) {
  constexpr std::string_view kPrefix = "S-1-";
  if (text.substr(0, kPrefix.size()) != kPrefix) {
    throw NotASid(text);
  }
  std::vector<std::string_view> components;
  std::string_view rest = text.substr(kPrefix.size());
  while (true) {
    const std::size_t dash = rest.find('-');
    components.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dash + 1);
  }
  if (components.size() < 2 || components.size() > 1U + SID_MAX_SUB_AUTHORITIES) {
    throw NotASid(text);
  }
  const std::optional<std::uint64_t> authority = ParseComponent(components.front(), kMaxAuthority);
  if (!authority) {
    throw NotASid(text);
  }
  SidBytes sid;
  sid.reserve(kHeaderSize + 4 * (components.size() - 1));
  sid.push_back(SID_REVISION);
  sid.push_back(static_cast<BYTE>(components.size() - 1));
  for (int shift = 40; shift >= 0; shift -= 8) {
    sid.push_back(static_cast<BYTE>((*authority >> static_cast<unsigned>(shift)) & 0xFFU));
  }
  for (std::size_t index = 1; index < components.size(); ++index) {
    const std::optional<std::uint64_t> sub = ParseComponent(components[index], UINT32_MAX);
    if (!sub) {
      throw NotASid(text);
    }
    for (unsigned shift = 0; shift < 32; shift += 8) {
      sid.push_back(static_cast<BYTE>((*sub >> shift) & 0xFFU));
    }
  }
  return sid;
}

std::optional<std::size_t> SidLength(const void* sid) {
  if (sid == nullptr) {
    return std::nullopt;
  }
  BYTE header[2];
  std::memcpy(header, sid, sizeof header);
  if (header[0] != SID_REVISION || header[1] > SID_MAX_SUB_AUTHORITIES) {
    return std::nullopt;
  }
  return kHeaderSize + std::size_t{4} * header[1];
}

std::string SidText(const void* sid) {
  const std::size_t length = SidLength(sid).value_or(0);
  SidBytes bytes(length);
  if (length != 0) {
    std::memcpy(bytes.data(), sid, length);
  }
  if (length < kHeaderSize) {
    return "invalid";
  }
  std::uint64_t authority = 0;
  for (std::size_t index = 2; index < kHeaderSize; ++index) {
    authority = (authority << 8U) | bytes[index];
  }
  std::string text = "S-1-" + std::to_string(authority);
  for (std::size_t offset = kHeaderSize; offset + 4 <= length; offset += 4) {
    std::uint32_t sub = 0;
    for (std::size_t byte = 0; byte < 4; ++byte) {
      sub |= static_cast<std::uint32_t>(bytes[offset + byte]) << (8U * byte);
    }
    text += '-';
    text += std::to_string(sub);
  }
  return text;
}

}  // namespace Biometrics::sim::detail
