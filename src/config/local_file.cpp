#include <string>

#include "config/config.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/read_file.h"

namespace config {

platform::Status Config::ReadLocal(const std::string& path) {
  // The size cap keeps a huge file from being slurped; regular files only,
  // so a FIFO or a device put in the file's place cannot hang the start-up.
  auto text = platform::readWholeFile(path, {.maxBytes = kMaxFileSize, .regularOnly = true});
  if (!text.ok()) return text.error();
  if (auto err = fromYaml(*text); !err.ok()) return err;
  // Writing a nil identity would make it look settled on the next start.
  if (auto err = completeRecord(); !err.ok()) return err;
  // The fixed text is what people see; the write's own reason (a full disk,
  // a read-only file system) rides along as the cause.
  if (auto st = platform::writeFileAtomic(path, yamlText(), 0600); !st.ok()) {
    return platform::Error("failed define 'uuid' in file", platform::errorText(st.error()));
  }
  return {};
}

bool Config::WriteLocal(const std::string& path) const {
  return platform::writeFileAtomic(path, yamlText(), 0600).ok();
}

}  // namespace config
