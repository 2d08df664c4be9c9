#pragma once
// Asking the management API which version of the agent is current.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace update {

// The server's answer to "/rmm/update".
struct Update {
  std::string Version;
  // May hold the placeholders "GOOS" and "GOARCH" (see Download).
  std::string URL;
  // The SHA-256 of the executable at URL, 64 hexadecimal digits, or empty
  // when the server does not say; a download that does not match is refused.
  std::string Sha256;
};

inline constexpr const char* kUpdatePath = "/rmm/update";

// Reads the answer: a JSON object whose keys are matched without regard to
// letter case (the last matching key wins), other keys ignored, absent keys
// left empty. A value that is not text is an error; null counts as absent.
// The whole text is read as a stream of tokens and never kept as a tree, so
// a huge or deeply nested answer costs neither memory nor stack.
platform::Result<Update> decodeUpdate(std::string_view body);

struct UpdateCheck {
  Update u;
  bool updateNeeded = false;
};

// GET <url>/rmm/update with the token header, judged as every API call is:
// an error, 401 (an error marked unauthorized), a status above 205 (an error
// naming the status and URL), else the decoded answer. An update is needed
// when the server's version text differs from `version` in any way: older,
// newer and empty versions all count.
platform::Result<UpdateCheck> CheckNewUpdate(const std::string& url, const std::string& token,
                                             const std::string& version);

}  // namespace update
