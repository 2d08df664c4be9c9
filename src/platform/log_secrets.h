#pragma once
// The secrets no log entry may show, and their masking. Whoever reads a
// secret (the configuration's token, snmp.yml's community and passphrases, a
// password in a URL) registers it here; every logger masks each entry with
// maskSecrets before it writes it, so a server that echoes a secret back in
// an error text, or a caller that formats one by mistake, cannot put it into
// the system log.
//
// Thread safety: any thread may register or mask at any time. Masking takes
// a snapshot of the registered secrets and costs one atomic load when none
// are registered.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Each kind is replaced whole by the next registration of that kind, so a
// changed token or a rewritten snmp.yml leaves nothing stale behind.
enum class SecretKind { Token, Snmp, UrlPassword };

struct LogSecret {
  std::string value;  // the bytes to find in an entry
  std::string shown;  // what stands in their place
};

void setLogSecrets(SecretKind kind, std::vector<LogSecret> secrets);

// `text` with every occurrence of every registered secret replaced by its
// shown form; longer secrets first, so one holding another is hidden whole.
// Secrets shorter than kMinSecretBytes are not looked for: they would star
// out pieces of ordinary words in every entry and hide nothing worth hiding.
std::string maskSecrets(std::string text);
bool anyLogSecrets();
inline constexpr std::size_t kMinSecretBytes = 4;

// The forms of the token to hide: the token itself and its escaped form in
// a line-protocol tag (as a server quotes an offending line), each shown as
// maskToken shows the token.
std::vector<LogSecret> tokenSecrets(std::string_view token);

// The password of a URL's user information ("scheme://user:password@host"),
// as written and percent-decoded, each shown as "****". The user
// information runs from "//" to the last "@", so a password holding a raw
// "/", "?", "#" or "@" is still found whole. Empty when there is none.
std::vector<LogSecret> urlPasswordSecrets(std::string_view url);

}  // namespace platform
