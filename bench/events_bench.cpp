// The event channel's costs:
//  - parsing and serialising messages and WebSocket frames (throughput);
//  - the round trip of a "command" task with the body {"data":"true"} over
//    loopback: the server sends the task frame and waits for the answer;
//  - running `sh -c true` alone, the floor of that round trip, and the two
//    taken in turns in one loop, as a ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/command.h"
#include "events/messaging/event_connection.h"
#include "events/messaging/event_message.h"
#include "platform/host/process.h"
#include "platform/net/ws_frame.h"
#include "platform/thread_group.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

const std::string kTaskFrame =
    "$1712345678901234567;rmm;;command;0;0;"
    R"({"id":4021,"id_organization":"org-7","name":"disk usage","event":"command",)"
    R"("data":"df -h / ; du -sh /var/log","server_only":false})";

void BM_MessageParseSerialise(benchmark::State& state) {
  for (auto _ : state) {
    events::EventMessage m = events::parseMessage(kTaskFrame, false);
    m.body = "Filesystem Size Used Avail Use% Mounted on\n/dev/sda1 40G 12G 26G 32% /\n";
    std::string out = events::serializeMessage(m);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTaskFrame.size()));
}
BENCHMARK(BM_MessageParseSerialise);

// One masked client frame written and its header read back, at sizes from a
// short answer to a long command output.
void BM_WsFrameWriteParse(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  const platform::WsMask mask{0x12, 0x34, 0x56, 0x78};
  std::string frame;
  for (auto _ : state) {
    frame.clear();
    platform::appendWsFrame(frame, platform::WsOpcode::text, payload, true, &mask);
    auto header = platform::parseWsFrameHeader(frame);
    benchmark::DoNotOptimize(header);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WsFrameWriteParse)->Arg(64)->Arg(4096)->Arg(1 << 20);

// A management server in miniature, built on the library's own WebSocket
// stream: it acknowledges, answers the namespace connect, then serves tasks.
struct LoopbackChannel {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<websocket::stream<tcp::socket>> server;
  std::shared_ptr<events::EventConnection> agent;
  boost::beast::flat_buffer buffer;

  std::string readFrame() {
    buffer.clear();
    server->read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }

  bool up() {
    events::NamespaceTable table;
    table["rmm"]["command"] = events::commandHandler({});
    table["rmm"]["echo"] = [](events::EventNamespace&, const events::EventMessage& m) {
      return events::Reply(m.body);
    };
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto opening = std::async(std::launch::async, [&] {
      return events::EventConnection::Open(url + "/rmm/ws/bench", platform::WsOptions{}, table);
    });
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    server = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    server->accept();
    server->text(true);
    if (readFrame() != "M") return false;
    server->write(asio::buffer(std::string("A1")));
    auto opened = opening.get();
    if (!opened) return false;
    agent = *opened;
    auto connecting =
        std::async(std::launch::async, [&] { return agent->ConnectNamespace("rmm"); });
    const std::string request = readFrame();
    server->write(asio::buffer(request.substr(0, request.find(';')) + ";;;;;;"));
    return connecting.get().ok();
  }

  ~LoopbackChannel() {
    if (agent) agent->Close();
    agent.reset();
    platform::agentThreads().waitFor(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
};

// One "command" task running `true`, sent and answered; false on a wrong
// answer.
bool commandTrue(LoopbackChannel& channel) {
  channel.server->write(asio::buffer(std::string_view(R"($7;rmm;;command;0;0;{"data":"true"})")));
  return channel.readFrame() == "$7;rmm;;command;0;0;";
}

void BM_CommandRoundTrip(benchmark::State& state) {
  LoopbackChannel channel;
  if (!channel.up()) {
    state.SkipWithError("the loopback channel did not come up");
    return;
  }
  for (auto _ : state) {
    if (!commandTrue(channel)) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The round trip beside its floor, taken in turns within one loop: on a
// shared machine the cost of `sh` drifts by a third between runs, so the two
// figures are only comparable when they see the same moments. Reports the
// medians and their ratio.
void BM_CommandRoundTripOverSh(benchmark::State& state) {
  LoopbackChannel channel;
  if (!channel.up()) {
    state.SkipWithError("the loopback channel did not come up");
    return;
  }
  std::vector<double> trips;
  std::vector<double> shells;
  using clock = std::chrono::steady_clock;
  const auto micros = [](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  for (auto _ : state) {
    auto start = clock::now();
    if (!commandTrue(channel)) {
      state.SkipWithError("unexpected answer");
      break;
    }
    trips.push_back(micros(clock::now() - start));
    start = clock::now();
    if (!platform::runCombined("sh", {"-c", "true"}).success()) {
      state.SkipWithError("sh -c true failed");
      break;
    }
    shells.push_back(micros(clock::now() - start));
  }
  if (trips.empty() || shells.empty()) return;
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double trip = median(trips);
  const double shell = median(shells);
  state.counters["round_trip_us"] = trip;
  state.counters["sh_us"] = shell;
  state.counters["ratio"] = trip / shell;
}
BENCHMARK(BM_CommandRoundTripOverSh)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The channel's own share: a handler that answers at once.
void BM_EchoRoundTrip(benchmark::State& state) {
  LoopbackChannel channel;
  if (!channel.up()) {
    state.SkipWithError("the loopback channel did not come up");
    return;
  }
  const std::string task = "$7;rmm;;echo;0;0;x";
  for (auto _ : state) {
    channel.server->write(asio::buffer(task));
    if (channel.readFrame() != task) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
}
BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The handler alone, without the channel: what the task costs on the reader
// thread, so the round trip minus this is the channel's own share.
void BM_CommandHandlerAlone(benchmark::State& state) {
  events::EventNamespace ns("rmm", {}, {});
  events::EventMessage task = events::parseMessage(R"($7;rmm;;command;0;0;{"data":"true"})", false);
  for (auto _ : state) {
    auto outcome = events::Command(ns, task, {});
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_CommandHandlerAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ShTrueAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto outcome = platform::runCombined("sh", {"-c", "true"});
    if (!outcome.success()) {
      state.SkipWithError("sh -c true failed");
      break;
    }
  }
}
BENCHMARK(BM_ShTrueAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same after 3 ms of idleness, about what a round trip leaves between
// two runs of sh: only the run is timed. On a virtual machine a CPU that
// went idle wakes slowly, so this is dearer than the back-to-back loop above,
// and a task, which always arrives after a quiet spell, never sees that loop.
void BM_ShTrueAfterIdle(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto start = clock::now();
    const bool ok = platform::runCombined("sh", {"-c", "true"}).success();
    state.SetIterationTime(std::chrono::duration<double>(clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("sh -c true failed");
      break;
    }
  }
}
BENCHMARK(BM_ShTrueAfterIdle)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
