// One inventory run end to end: fake dmidecode, lsblk, stat and who on PATH
// printing real outputs, an os-release file and a /home in a temp dir, a
// loopback IP-echo service and a loopback API that receives the report.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "events/task.h"
#include "platform/net/gzip.h"
#include "testkit/agent_ids.h"
#include "testkit/fake_path.h"
#include "testkit/http_server.h"
#include "testkit/log_recorder.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using testkit::kUuid;
const std::string kFixtures = std::string(TARVELO_SOURCE_DIR) + "/tests/inventory/fixtures/";

class InventoryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    agent::ServiceErrorEncounter.rearm();
    agent::ServiceUnauthorized.rearm();
    inventory::setInventoryReport({});  // as at the process's start
    auto logger = std::make_unique<testkit::LogRecorder>();
    log_ = logger.get();
    agent::setServiceLogger(std::move(logger));

    const std::string failCpu = (dir_.path() / "fail-cpu").string();
    fakes_.add("dmidecode",
               "case \"$2\" in\n"
               "  chassis) cat '" +
                   kFixtures +
                   "dmidecode_3.4_chassis_rack.txt' ;;\n"
                   "  baseboard) cat '" +
                   kFixtures +
                   "dmidecode_3.4_baseboard_rack.txt' ;;\n"
                   "  processor) if [ -e '" +
                   failCpu +
                   "' ]; then echo 'permission denied' >&2; exit 1; fi\n"
                   "     cat '" +
                   kFixtures +
                   "dmidecode_3.4_processor_two_sockets.txt' ;;\n"
                   "  memory) cat '" +
                   kFixtures +
                   "dmidecode_3.4_memory_laptop.txt' ;;\n"
                   "esac");
    fakes_.add("lsblk", "cat '" + kFixtures + "lsblk_2.37_workstation.json'");
    fakes_.add("stat", "cat '" + kFixtures + "stat-en-birth'");
    fakes_.add("who", "echo '         system boot  2024-03-10 08:30'");
    failCpu_ = failCpu;

    dir_.write("home/ann/.keep", "");
    dir_.write("home/bob/.keep", "");
    agent::InventorySettings& s = settings_;
    s.publicIP.urls = {echo_.url() + "/ip"};
    s.publicIP.tries = 2;
    s.publicIP.pause = 1ms;
    s.collect.osRelease = kFixtures + "os-release-debian-server";
    s.collect.home = (dir_.path() / "home").string();
    s.collect.procStat = (dir_.path() / "no-proc-stat").string();
    // As on a host with a firmware table: a failing dmidecode fails its step.
    s.collect.dmiSources = {dir_.path().string()};
    s.debugFile = (dir_.path() / "inventory.json").string();

    api_.setHandler([this](const testkit::RecordedRequest&) {
      return testkit::Reply::json("{}", status_.load());
    });
    auto cfg = std::make_shared<config::Config>();
    cfg->Token = "tok";
    cfg->UUID = *platform::Uuid::parse(kUuid);
    cfg->Debug = true;
    cfg->URL.API = api_.url();
    agent::setAppConfig(cfg);
  }

  void TearDown() override { agent::setServiceLogger(platform::makeConsoleLogger()); }

  // The report of the last post, decoded.
  Json posted() {
    const auto req = api_.lastRequest();
    EXPECT_EQ(req.target, std::string("/rmm/report/") + kUuid);
    EXPECT_EQ(req.header("X-Tarvelo-Token"), "tok");
    auto plain = platform::gzipDecompress(req.body, 1 << 24);
    EXPECT_TRUE(plain.ok());
    return Json::parse(plain.ok() ? *plain : "{}", nullptr, false);
  }

  bool logged(const std::string& prefix) {
    for (const auto& l : log_->copy())
      if (l.starts_with(prefix)) return true;
    return false;
  }

  testkit::TempDir dir_;
  testkit::FakePath fakes_;
  std::string failCpu_;
  testkit::HttpServer echo_{[](const testkit::RecordedRequest&) {
    return testkit::Reply::withType(200, "text/plain", "203.0.113.9\n");
  }};
  testkit::HttpServer api_;
  std::atomic<int> status_{200};
  testkit::LogRecorder* log_ = nullptr;
  agent::InventorySettings settings_;
};

}  // namespace

TEST_F(InventoryRun, PostsTheWholeReportAndWritesTheDebugFile) {
  const auto execTime = std::chrono::system_clock::now();
  agent::ExecutionInventory(execTime, settings_);
  const Json r = posted();
  ASSERT_TRUE(r.is_object());
  EXPECT_FALSE(r["hostname"].get<std::string>().empty());
  EXPECT_EQ(r["domain"], "local");
  ASSERT_TRUE(r["cpu"].is_array());
  EXPECT_EQ(r["cpu"].size(), 2u);
  EXPECT_EQ(r["cpu"][0]["model"], "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  ASSERT_TRUE(r["ram"].is_array());
  EXPECT_FALSE(r["ram"].empty());
  EXPECT_TRUE(r["disk"].is_array());
  EXPECT_EQ(r["os_category"], "linux");
  EXPECT_EQ(r["version_agent"], "v1.6.1");
  EXPECT_EQ(r["timezone"], "UTC");
  EXPECT_EQ(r["public_ip"], "203.0.113.9");
  EXPECT_EQ(r["usernames"], Json::array({"ann", "bob"}));
  EXPECT_EQ(r["last_boot_time"], "2024-03-10T08:30:00Z");
  EXPECT_NE(r["installed_date"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(r["video_controller"].is_null());
  EXPECT_EQ(Json::parse(testkit::readFile(dir_.path() / "inventory.json")), r);
  EXPECT_TRUE(logged("I [DEBUG] [INVENTORY] collect successfully ended in "));
  EXPECT_TRUE(logged("I [DEBUG] [INVENTORY] report successfully sent in "));
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
}

// A failed step stops the later ones: on the first run their lists are null,
// on later runs they keep the previous run's values; the report goes anyway.
TEST_F(InventoryRun, AFailedStepStillPostsWithThePreviousValues) {
  dir_.write("fail-cpu", "");
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  Json first = posted();
  EXPECT_TRUE(first["cpu"].is_null());
  EXPECT_TRUE(first["ram"].is_null());
  EXPECT_TRUE(first["disk"].is_null());
  EXPECT_TRUE(logged("E [INVENTORY] collect: collecting CPU information: "));
  EXPECT_FALSE(logged("I [DEBUG] [INVENTORY] collect successfully ended in "));
  EXPECT_TRUE(logged("I [DEBUG] [INVENTORY] report successfully sent in "));

  std::filesystem::remove(failCpu_);
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  const Json good = posted();
  ASSERT_EQ(good["cpu"].size(), 2u);

  dir_.write("fail-cpu", "");
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  const Json again = posted();
  EXPECT_EQ(again["cpu"], good["cpu"]);
  EXPECT_EQ(again["ram"], good["ram"]);
  EXPECT_EQ(again["disk"], good["disk"]);
}

// The flag the task handlers check for server-only tasks: raised by a whole
// collection on a server, not by one that stopped at a failed step, and
// never lowered by a later desktop one.
TEST_F(InventoryRun, AServerHostLetsServerTasksRun) {
  events::AgentIsServer = false;  // as at start, whatever ran before in this process
  dir_.write("fail-cpu", "");
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  EXPECT_FALSE(events::AgentIsServer.load());

  std::filesystem::remove(failCpu_);
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  EXPECT_TRUE(events::AgentIsServer.load());

  settings_.collect.osRelease = kFixtures + "os-release-fedora-workstation";
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  EXPECT_TRUE(events::AgentIsServer.load());
  events::AgentIsServer = false;
}

TEST_F(InventoryRun, RefusedAndFailedPosts) {
  status_ = 401;
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  EXPECT_TRUE(agent::ServiceUnauthorized.isRaised());
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
  EXPECT_FALSE(logged("E "));

  status_ = 500;
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  EXPECT_TRUE(agent::ServiceErrorEncounter.isRaised());
  EXPECT_EQ(log_->count("E [INVENTORY] posting data to api: error bad status code '500' "
                        "returned by '" +
                        api_.url() + "/rmm/report/" + kUuid + "'"),
            1);
}

TEST_F(InventoryRun, OverlappingRunsTakeTurns) {
  std::thread a([this] { agent::ExecutionInventory(std::chrono::system_clock::now(), settings_); });
  std::thread b([this] { agent::ExecutionInventory(std::chrono::system_clock::now(), settings_); });
  a.join();
  b.join();
  EXPECT_EQ(api_.requests().size(), 2u);
  EXPECT_EQ(posted()["cpu"].size(), 2u);
}

// The address found is reused by the next runs, so the fleet does not ask
// the outside services every ten minutes.
TEST_F(InventoryRun, LaterRunsReuseThePublicAddress) {
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  EXPECT_EQ(posted()["public_ip"], "203.0.113.9");
  EXPECT_EQ(echo_.requests().size(), 1u);
}

// The entries keep their fixed texts; with debug on, each error entry whose
// error has a cause is followed by it. The planted link also shows that the
// debug file is never written through a link.
TEST_F(InventoryRun, WithDebugOnAnErrorsCauseFollowsItsEntry) {
  dir_.write("fail-cpu", "");
  const auto victim = dir_.write("victim", "precious");
  std::filesystem::create_symlink(victim, dir_.path() / "inventory.json");
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  std::vector<std::string> errorsAndCauses;
  for (const auto& l : log_->copy())
    if (l.starts_with("E ") || l.starts_with("I [DEBUG] [INVENTORY] cause: "))
      errorsAndCauses.push_back(l);
  EXPECT_EQ(errorsAndCauses, (std::vector<std::string>{
                                 "E [INVENTORY] collect: collecting CPU information: exit status 1",
                                 "I [DEBUG] [INVENTORY] cause: permission denied",
                                 "E [INVENTORY] writing debug file inventory.json | error: open " +
                                     (dir_.path() / "inventory.json").string(),
                                 "I [DEBUG] [INVENTORY] cause: Too many levels of symbolic links",
                             }));
  EXPECT_EQ(testkit::readFile(victim), "precious");

  auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
  cfg->Debug = false;
  agent::setAppConfig(cfg);
  {
    std::lock_guard lock(log_->mutex);
    log_->lines.clear();
  }
  agent::ExecutionInventory(std::chrono::system_clock::now(), settings_);
  EXPECT_EQ(log_->copy(), (std::vector<std::string>{
                              "E [INVENTORY] collect: collecting CPU information: exit status 1"}));
}
