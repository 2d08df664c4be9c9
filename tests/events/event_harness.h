#pragma once
// An event connection to a loopback WebSocket server that the test plays:
// it opens, acknowledges and connects "rmm" the way the management server
// does, then lets the test send frames and read the agent's answers.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "events/messaging/event_connection.h"
#include "platform/thread_group.h"
#include "testkit/ws_server.h"

namespace events_test {

using namespace std::chrono_literals;

inline platform::WsOptions transport() {
  platform::WsOptions o;
  o.handshakeTimeout = 2s;
  o.headers.push_back({"X-Tarvelo-Token", "token-1234"});
  return o;
}

// The wait token of a frame the agent sent: everything before the first ";".
inline std::string tokenOf(const std::string& frame) { return frame.substr(0, frame.find(';')); }

struct Harness {
  testkit::WsServer server;
  std::shared_ptr<events::EventConnection> conn;
  std::shared_ptr<events::EventNamespace> rmm;

  ~Harness() {
    if (conn) conn->Close();
    conn.reset();
    rmm.reset();
    // Readers are detached; the test ends only once they have.
    EXPECT_TRUE(platform::agentThreads().waitFor(std::chrono::steady_clock::now() + 5s));
  }

  // Opens; the server answers "M" with `answer` (nothing when empty).
  platform::Result<std::shared_ptr<events::EventConnection>> open(
      events::NamespaceTable table, const std::string& answer = "A1",
      std::chrono::nanoseconds ackWait = 2s) {
    auto opening = std::async(std::launch::async, [&] {
      return events::EventConnection::Open(server.url("/rmm/ws/u"), transport(), table, ackWait);
    });
    if (server.waitForClient()) {
      auto m = server.nextFrame();
      EXPECT_TRUE(m && m->payload == "M" && m->opcode == testkit::ws_opcode::text);
      if (!answer.empty()) server.sendText(answer);
    }
    auto result = opening.get();
    if (result) conn = *result;
    return result;
  }

  // Opens and connects "rmm", answering like the server does.
  void ready(events::NamespaceTable table) {
    ASSERT_TRUE(open(std::move(table)).ok());
    auto connecting = std::async(std::launch::async, [&] { return conn->ConnectNamespace("rmm"); });
    auto request = server.nextFrame();
    ASSERT_TRUE(request);
    server.sendText(tokenOf(request->payload) + ";;;;;;");
    auto ns = connecting.get();
    ASSERT_TRUE(ns.ok()) << ns.error().message;
    rmm = *ns;
  }

  // The payload of the next frame the agent sends, "" when none comes.
  std::string next(std::chrono::milliseconds wait = testkit::WsServer::kWait) {
    auto f = server.nextFrame(wait);
    return f ? f->payload : std::string();
  }

  // Sends `frame` as a request and returns the agent's answer.
  testkit::WsFrame ask(const std::string& frame, bool binary = false) {
    binary ? server.sendBinary(frame) : server.sendText(frame);
    auto f = server.nextFrame();
    EXPECT_TRUE(f) << "no answer to " << frame;
    return f.value_or(testkit::WsFrame{});
  }

  // Proves that what was sent before got no answer, without waiting out a
  // period: a request the agent answers in any state (disconnecting a
  // namespace nobody uses) goes last, and its answer must be the next frame.
  // The reader handles frames one at a time in arrival order, so an answer to
  // anything sent earlier would come first.
  void expectNoAnswer() {
    server.sendText("$probe;probe;;_OnNamespaceDisconnect;0;0;");
    EXPECT_EQ(next(), "$probe;;;;;;") << "something sent before the probe was answered";
  }

  // Proves the reader is still serving: an "echo" event comes back.
  void expectAlive() {
    auto f = ask("$alive;rmm;;echo;0;0;still here");
    EXPECT_EQ(f.payload, "$alive;rmm;;echo;0;0;still here");
  }
};

// A table whose "rmm" namespace answers "echo" events with their body.
inline events::NamespaceTable echoTable() {
  events::NamespaceTable t;
  t["rmm"]["echo"] = [](events::EventNamespace&, const events::EventMessage& m) {
    return events::Reply(m.body);
  };
  return t;
}

}  // namespace events_test
