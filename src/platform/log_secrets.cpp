#include "platform/log_secrets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/text_form.h"

namespace platform {
namespace {

constexpr std::size_t kKinds = 3;

struct Table {
  std::array<std::vector<LogSecret>, kKinds> byKind;
  std::vector<LogSecret> all;  // longest first
};

// A mutex held only to copy or swap the pointer (see AppConfig's slot for
// why not std::atomic<std::shared_ptr>); `any` lets an entry skip even that
// when nothing is registered.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<const Table> table = std::make_shared<const Table>();
  std::atomic<bool> any{false};
};

Registry& registry() {
  // Never destroyed: a thread may still log while static objects go.
  static auto* r = new Registry;
  return *r;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient: a "%" without two hex digits stays as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexDigit(s[i + 1]);
      const int lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

void setLogSecrets(SecretKind kind, std::vector<LogSecret> secrets) {
  std::erase_if(secrets, [](const LogSecret& s) { return s.value.size() < kMinSecretBytes; });
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto next = std::make_shared<Table>(*r.table);
  next->byKind[static_cast<std::size_t>(kind)] = std::move(secrets);
  next->all.clear();
  for (const auto& list : next->byKind) next->all.insert(next->all.end(), list.begin(), list.end());
  std::stable_sort(next->all.begin(), next->all.end(), [](const LogSecret& a, const LogSecret& b) {
    return a.value.size() > b.value.size();
  });
  r.any.store(!next->all.empty(), std::memory_order_release);
  r.table = std::move(next);
}

bool anyLogSecrets() { return registry().any.load(std::memory_order_acquire); }

std::string maskSecrets(std::string text) {
  auto& r = registry();
  if (!r.any.load(std::memory_order_acquire)) return text;
  std::shared_ptr<const Table> table;
  {
    std::lock_guard lock(r.mutex);
    table = r.table;
  }
  for (const auto& secret : table->all) {
    std::size_t at = text.find(secret.value);
    while (at != std::string::npos) {
      text.replace(at, secret.value.size(), secret.shown);
      at = text.find(secret.value, at + secret.shown.size());
    }
  }
  return text;
}

std::vector<LogSecret> tokenSecrets(std::string_view token) {
  const std::string shown = maskToken(token);
  std::vector<LogSecret> out{{std::string(token), shown}};
  // Line protocol escapes these three in a tag value with a backslash.
  std::string escaped;
  for (char c : token) {
    if (c == ',' || c == ' ' || c == '=') escaped += '\\';
    escaped += c;
  }
  if (escaped != token) out.push_back({escaped, shown});
  return out;
}

std::vector<LogSecret> urlPasswordSecrets(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < slashes + 2) return {};
  const std::string_view info = url.substr(slashes + 2, at - slashes - 2);
  const auto colon = info.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view raw = info.substr(colon + 1);
  if (raw.empty()) return {};
  std::vector<LogSecret> out{{std::string(raw), "****"}};
  if (std::string decoded = percentDecoded(raw); decoded != raw)
    out.push_back({std::move(decoded), "****"});
  return out;
}

}  // namespace platform
