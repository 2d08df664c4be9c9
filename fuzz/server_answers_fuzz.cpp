// The JSON the agent reads from the management server: the configuration
// answer, the update check's answer and a task's body. The first byte picks
// the reader ('c', 'u', 't'), so one corpus covers all three; the seeds in
// fuzz/corpus/server_answers start with that byte.
//
// Besides crashes and sanitizer reports it checks what the agent relies on:
// - a configuration that was read survives the agent's own JSON form, and,
//   completed as the agent completes it, a write to config.yml and a read
//   back (the server's copy is stored there and read again at once);
// - the update answer, read as a stream, says what the whole document says:
//   the top-level text values of "version", "url" and "sha256" matched
//   without regard to case, the last one winning, and an error for any other
//   kind of value under those keys;
// - a task that was read reads the same from its own JSON.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/json_form.h"
#include "events/task.h"
#include "update/update_check.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void configAnswer(std::string_view text) {
  config::Config base;
  base.Token = "base-token";
  base.UUID = *platform::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  base.URL.API = "http://127.0.0.1:1";
  auto read = config::fromJson(base, text);
  if (!read.ok()) return;

  config::Config other;
  other.Token = "other";
  other.Debug = true;
  auto again = config::fromJson(other, config::toJson(*read));
  if (!again.ok() || config::Diff(*again, *read)) broken("the JSON form does not read back");

  config::Config stored = *read;
  stored.check();
  config::Config reread;
  if (!reread.fromYaml(stored.yamlText()).ok() || !(reread == stored)) {
    broken("a configuration from the server does not survive config.yml");
  }
}

// The top-level members of a document in document order, duplicates kept,
// with what kind of value each has; read through the whole-document parser.
struct Member {
  std::string key;
  bool isText = false;
  bool isNull = false;
  std::string text;
};

void updateAnswer(std::string_view text) {
  std::vector<Member> members;
  std::string pendingKey;
  bool pending = false;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t ev,
                                                      nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (depth != 1) return true;
    if (ev == E::key) {
      pendingKey = parsed.get<std::string>();
      pending = true;
    } else if (pending && (ev == E::value || ev == E::object_start || ev == E::array_start)) {
      Member m{pendingKey};
      m.isText = ev == E::value && parsed.is_string();
      m.isNull = ev == E::value && parsed.is_null();
      if (m.isText) m.text = parsed.get<std::string>();
      members.push_back(std::move(m));
      pending = false;
    }
    return true;
  };
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), watch, false);

  bool wantOk = !doc.is_discarded() && (doc.is_object() || doc.is_null());
  update::Update want;
  if (wantOk && doc.is_object()) {
    for (const Member& m : members) {
      const std::string k = lower(m.key);
      std::string* into = k == "version"  ? &want.Version
                          : k == "url"    ? &want.URL
                          : k == "sha256" ? &want.Sha256
                                          : nullptr;
      if (into == nullptr || m.isNull) continue;
      if (!m.isText) {
        wantOk = false;
        break;
      }
      *into = m.text;
    }
  }

  const auto got = update::decodeUpdate(text);
  if (got.ok() != wantOk) broken("the update answer is accepted or refused wrongly");
  if (got.ok() &&
      (got->Version != want.Version || got->URL != want.URL || got->Sha256 != want.Sha256)) {
    broken("the update answer read differs from the document");
  }
}

void taskBody(std::string_view text) {
  auto task = events::decodeTask(text);
  if (!task.ok()) return;
  const nlohmann::json again = {{"id", task->ID},     {"id_organization", task->OrgID},
                                {"name", task->Name}, {"event", task->Event},
                                {"data", task->Data}, {"server_only", task->ServerOnly}};
  auto back = events::decodeTask(again.dump());
  if (!back.ok() || back->ID != task->ID || back->OrgID != task->OrgID ||
      back->Name != task->Name || back->Event != task->Event || back->Data != task->Data ||
      back->ServerOnly != task->ServerOnly) {
    broken("a task does not read back from its own JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'c':
      configAnswer(text);
      break;
    case 'u':
      updateAnswer(text);
      break;
    case 't':
      taskBody(text);
      break;
    default:
      break;
  }
  return 0;
}
