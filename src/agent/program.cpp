#include "agent/program.h"

#include <thread>

#include "agent/vars.h"
#include "config/config.h"

namespace agent {

platform::Status Program::Start() {
  exit_ = std::make_shared<platform::OneShot>();
  if (AppConfig()->Debug) ServiceLogger().infoOf("[DEBUG] ", ServiceConfig.name, " started");
  return std::nullopt;
}

platform::Status Program::Stop() {
  if (exit_) exit_->raise();
  std::this_thread::sleep_for(stopGrace_);
  ServiceLogger().infof("%v stopped successfully", ServiceConfig.name);
  return std::nullopt;
}

}  // namespace agent
