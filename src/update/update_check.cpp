#include "update/update_check.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

#include "webreq/call_outcome.h"

namespace update {
namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps the top-level text values of the three keys and nothing else.
class UpdateReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Update u;
  std::string problem;

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("a boolean", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("a number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number", nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("a number", nullptr);
  }
  bool string(string_t& val) override { return scalar("text", &val); }
  bool binary(binary_t&) override { return scalar("binary data", nullptr); }

  bool start_object(std::size_t) override {
    if (!opened("an object")) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!opened("an array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& val) override {
    if (depth_ == 1) target_ = field(val);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    problem = ex.what();
    return false;
  }

 private:
  std::string* field(std::string_view key) {
    if (sameLetters(key, "version")) {
      name_ = "version";
      return &u.Version;
    }
    if (sameLetters(key, "url")) {
      name_ = "url";
      return &u.URL;
    }
    if (sameLetters(key, "sha256")) {
      name_ = "sha256";
      return &u.Sha256;
    }
    return nullptr;
  }

  // A value opening at the top must be the answer's object; one inside it
  // must not be the value of a key we read.
  bool opened(const char* what) {
    if (depth_ == 0) {
      if (std::string_view(what) == "an object") return true;
      problem = std::string("the update answer is ") + what + ", not an object";
      return false;
    }
    if (depth_ == 1 && target_ != nullptr) return mismatch(what);
    return true;
  }

  bool scalar(const char* what, std::string* text) {
    if (depth_ == 0) {
      // A bare null reads as an answer with nothing in it.
      if (text == nullptr && std::string_view(what) == "null") return true;
      problem = std::string("the update answer is ") + what + ", not an object";
      return false;
    }
    if (depth_ != 1 || target_ == nullptr) return true;
    std::string* into = std::exchange(target_, nullptr);
    if (text != nullptr) {
      *into = std::move(*text);
      return true;
    }
    if (std::string_view(what) == "null") return true;
    return mismatch(what);
  }

  bool mismatch(const char* what) {
    problem = std::string("the update answer's \"") + name_ + "\" is " + what + ", not text";
    return false;
  }

  int depth_ = 0;
  std::string* target_ = nullptr;
  const char* name_ = "";
};

}  // namespace

platform::Result<Update> decodeUpdate(std::string_view body) {
  UpdateReader reader;
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  if (!ok) {
    return platform::Error(reader.problem.empty() ? "the update answer cannot be read"
                                                  : reader.problem);
  }
  return std::move(reader.u);
}

platform::Result<UpdateCheck> CheckNewUpdate(const std::string& url, const std::string& token,
                                             const std::string& version) {
  const webreq::CallOutcome call = webreq::apiGet(url, kUpdatePath, token);
  if (!call.ok()) return call.error();
  // 204 and its like come without a body: an empty text, which is no answer.
  auto decoded = decodeUpdate(call->body.value_or(std::string()));
  if (!decoded) return decoded.error();
  UpdateCheck out;
  out.u = std::move(*decoded);
  out.updateNeeded = out.u.Version != version;
  return out;
}

}  // namespace update
