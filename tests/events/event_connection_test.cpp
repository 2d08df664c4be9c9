/*
 * Runs an event connection against a WebSocket test server inside the same process and checks both
 * sides of the conversation: opening, joining namespaces and rooms, dispatching events to
 * handlers, emitting and closing. A message is seven fields joined by six semicolons: token,
 * namespace, room, event, error flag, no-op flag and body. Opening goes first, with "M" from the
 * client and "A" plus an id from the server; then a namespace has to be connected before its
 * events are served. Open and ConnectNamespace block until the server answers, so where the test
 * must play the server meanwhile they run in std::async.
 */
#include "events/messaging/event_connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "event_harness.h"
#include "testkit/eventually.h"
#include "testkit/pattern.h"

namespace {

using namespace events_test;
using events::EventConnection;
using events::EventMessage;
using events::EventNamespace;
using events::EventOutcome;
namespace op = testkit::ws_opcode;

// ---- Opening ----

TEST(EventOpen, AcknowledgementGivesTheConnectionId) {
  // Everything behind the "A" is the id, taken as it stands: "A;x;y" gives ";x;y", and a bare "A"
  // still acknowledges, with an empty id.
  struct Case {
    const char* answer;
    std::string id;
  } cases[] = {{"A7f3c", "7f3c"}, {"A", ""}, {"A;x;y", ";x;y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Harness h;
    auto conn = h.open(echoTable(), c.answer);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_TRUE(conn.value()->isAcknowledged());
    EXPECT_EQ(conn.value()->connectionId(), c.id);
    // The token goes in a header of the upgrade request, so the server has it before the first
    // frame.
    EXPECT_EQ(h.server.upgradeRequests().at(0).header("X-Tarvelo-Token"), "token-1234");
  }
}

// An "H" in place of the "A" refuses the client. The rest of the frame is the whole error message,
// semicolon included, and the client must drop the connection as well as report the failure.
TEST(EventOpen, RefusalFailsWithExactlyTheServersText) {
  Harness h;
  auto conn = h.open(echoTable(), "Hunknown agent; go away");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message, "unknown agent; go away");
  EXPECT_TRUE(h.server.waitForDisconnect());
}

TEST(EventOpen, FramesBeforeTheAcknowledgementAreSetAside) {
  // Atomic because handlers run on another thread than the test.
  std::atomic<int> calls{0};
  events::NamespaceTable table;
  table["rmm"]["echo"] = [&](EventNamespace&, const EventMessage&) {
    ++calls;
    return events::Reply("x");
  };
  Harness h;
  // Open returns only once the acknowledgement is in, so it waits on its own thread while this one
  // sends the server's frames.
  auto opening = std::async(std::launch::async, [&] {
    return EventConnection::Open(h.server.url("/"), transport(), table, 2s);
  });
  ASSERT_TRUE(h.server.waitForClient());
  // The client speaks first. Its "M" has to be read here, or a later look for an answer would find
  // it.
  EXPECT_EQ(h.next(), "M");
  // Three frames that are no acknowledgement: an "M" sent back, a well-formed event for a handler
  // in the table, and binary bytes. Open must wait on past all of them until "A9".
  h.server.sendText("M");
  h.server.sendText("$1;rmm;;echo;0;0;early");
  h.server.sendBinary(std::string("\x00\x01", 2));
  h.server.sendText("A9");
  auto conn = opening.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  h.conn = *conn;
  EXPECT_EQ(h.conn->connectionId(), "9");
  // The early event is neither handled during the opening nor kept and delivered after it.
  EXPECT_EQ(calls.load(), 0);
  h.expectNoAnswer();
}

// Only the silent server's case waits out its bound; the others get one they
// could never reach on a loaded machine, and must still end well before it.
TEST(EventOpen, FailuresBeforeAcknowledgement) {
  struct Case {
    const char* name;
    std::function<void(testkit::WsServer&)> play;
    // The error has to name its cause: the close code the server gave, or the wait that ran out.
    std::string wantInError;
    std::chrono::milliseconds ackWait = 30s;
  } cases[] = {
      {"server drops the connection", [](testkit::WsServer& s) { s.dropClient(); }, "websocket"},
      {"server closes", [](testkit::WsServer& s) { s.sendClose(1008, "policy"); }, "1008"},
      {"server stays silent", [](testkit::WsServer&) {}, "within 200ms", 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto start = std::chrono::steady_clock::now();
    auto opening = std::async(std::launch::async, [&] {
      // c.ackWait limits the wait for the acknowledgement, which in these cases never comes.
      return EventConnection::Open(h.server.url("/"), transport(), echoTable(), c.ackWait);
    });
    ASSERT_TRUE(h.server.waitForClient());
    EXPECT_EQ(h.next(), "M");
    c.play(h.server);
    auto conn = opening.get();
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().message.find(c.wantInError), std::string::npos) << conn.error().message;
    // The silent case gets min(200 ms * 10, 10 s) = 2 s. The others get min(30 s * 10, 10 s) = 10
    // s, well below their 30 s wait, so passing shows that the lost connection ended Open and not
    // the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::min<std::chrono::milliseconds>(c.ackWait * 10, 10s));
    // A failed Open hands out no connection that could be closed later, so it has to end the
    // socket itself.
    EXPECT_TRUE(h.server.waitForDisconnect());
  }
}

TEST(EventOpen, HandshakeFailuresAndTheMissingScheme) {
  {
    Harness h;
    // The server turns the upgrade down in plain HTTP. No frames are exchanged, so Open can be
    // called on this thread, and the status code must show up in its error.
    h.server.answerUpgradesWith("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    auto conn = EventConnection::Open(h.server.url("/"), transport(), echoTable(), 2s);
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().message.find("401"), std::string::npos) << conn.error().message;
  }
  {
    // "ws://" goes in front of an address without a scheme.
    Harness h;
    auto opening = std::async(std::launch::async, [&] {
      return EventConnection::Open("127.0.0.1:" + std::to_string(h.server.port()) + "/p",
                                   transport(), echoTable(), 2s);
    });
    ASSERT_TRUE(h.server.waitForClient());
    EXPECT_EQ(h.next(), "M");
    h.server.sendText("A");
    auto conn = opening.get();
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    // Letting go of the last reference does not end a connection, so this one is closed
    // explicitly.
    conn.value()->Close();
    // Putting the scheme in front must leave the path of the address as it was.
    EXPECT_EQ(h.server.upgradeRequests().at(0).target, "/p");
  }
}

// ---- Namespaces ----

TEST(EventNamespaces, ConnectSendsTheRequestAndTheEmptyReplyCompletesIt) {
  Harness h;
  ASSERT_TRUE(h.open(echoTable()).ok());
  // Blocks until the server answers the request that is read below.
  auto connecting = std::async(std::launch::async, [&] { return h.conn->ConnectNamespace("rmm"); });
  auto request = h.server.nextFrame();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->opcode, op::text);
  // The token is "$" and nineteen digits. Behind it come the namespace, an empty room, the event
  // name, both flags at 0 and an empty body.
  EXPECT_TRUE(testkit::fullMatch(request->payload, R"(\$\d{19};rmm;;_OnNamespaceConnect;0;0;)"))
      << request->payload;
  // The token alone ties the answer to the waiting call; the six fields behind it are all empty,
  // which means success.
  h.server.sendText(tokenOf(request->payload) + ";;;;;;");
  auto ns = connecting.get();
  ASSERT_TRUE(ns.ok()) << ns.error().message;
  EXPECT_EQ(ns.value()->name(), "rmm");
  // Connected already: the same namespace, nothing sent.
  auto again = h.conn->ConnectNamespace("rmm");
  ASSERT_TRUE(again.ok());
  // Compares the pointers: callers share one namespace object rather than getting equal copies.
  EXPECT_EQ(again.value(), ns.value());
  // Not in the table: refused without asking the server.
  auto unknown = h.conn->ConnectNamespace("other");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), events::ErrBadNamespace);
  h.expectNoAnswer();
}

TEST(EventNamespaces, ErrorAnswersToTheConnect) {
  struct Case {
    const char* name;
    std::string tail;  // behind the token
    // No value means that the connect must succeed. An answer counts as a refusal only if it has
    // text: with the error flag at 1 and an empty body the namespace is connected all the same.
    std::optional<std::string> wantError;
  } cases[] = {
      {"known error", ";rmm;;_OnNamespaceConnect;1;0;bad namespace", "bad namespace"},
      {"plain error", ";rmm;;_OnNamespaceConnect;1;0;not today", "not today"},
      {"error flag without text", ";rmm;;_OnNamespaceConnect;1;0;", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.open(echoTable()).ok());
    auto connecting =
        std::async(std::launch::async, [&] { return h.conn->ConnectNamespace("rmm"); });
    auto request = h.server.nextFrame();
    ASSERT_TRUE(request);
    h.server.sendText(tokenOf(request->payload) + c.tail);
    auto ns = connecting.get();
    EXPECT_EQ(ns.ok(), !c.wantError);
    if (c.wantError && !ns.ok()) {
      EXPECT_EQ(ns.error().message, *c.wantError);
    }
    // A refusal concerns this one namespace; the connection stays usable for others.
    EXPECT_FALSE(h.conn->isClosed());
  }
}

TEST(EventNamespaces, ConnectIsBoundedAndEndsWhenTheConnectionCloses) {
  {
    Harness h;
    ASSERT_TRUE(h.open(echoTable()).ok());
    const auto start = std::chrono::steady_clock::now();
    // Nobody answers here, so the call can run on this thread and ends by its own limit of 200 ms.
    auto ns = h.conn->ConnectNamespace("rmm", 200ms);
    ASSERT_FALSE(ns.ok());
    EXPECT_NE(ns.error().message.find("within 200ms"), std::string::npos) << ns.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // A late answer finds nobody waiting and changes nothing...
    h.server.sendText(tokenOf(h.next()) + ";;;;;;");
    // If the late answer had connected the namespace after all, this event would be echoed.
    h.server.sendText("$x;rmm;;echo;0;0;dropped");
    h.expectNoAnswer();
    EXPECT_EQ(h.conn->connectedNamespace("rmm"), nullptr);
    // ...and a new connect still works.
    auto connecting =
        std::async(std::launch::async, [&] { return h.conn->ConnectNamespace("rmm"); });
    // The second connect sent a request with a token of its own, so the answer has to use the one
    // read here.
    h.server.sendText(tokenOf(h.next()) + ";;;;;;");
    ASSERT_TRUE(connecting.get().ok());
    h.expectAlive();
  }
  {
    Harness h;
    ASSERT_TRUE(h.open(echoTable()).ok());
    auto connecting =
        std::async(std::launch::async, [&] { return h.conn->ConnectNamespace("rmm", 20s); });
    // Reading the request first makes sure that the call is already waiting when the connection
    // drops.
    ASSERT_FALSE(h.next().empty());
    const auto start = std::chrono::steady_clock::now();
    h.server.dropClient();
    auto ns = connecting.get();
    ASSERT_FALSE(ns.ok());
    EXPECT_EQ(ns.error().message, "[-1] write closed");
    // Far below the 20 s the call was given, so it was the drop that woke it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    Harness h;
    ASSERT_TRUE(h.open(echoTable()).ok());
    // Closed before the call instead of during it; the caller sees the same error either way.
    h.conn->Close();
    auto ns = h.conn->ConnectNamespace("rmm");
    ASSERT_FALSE(ns.ok());
    EXPECT_EQ(ns.error().message, "[-1] write closed");
  }
}

// Two threads joining the same namespace at once (the program's start and a
// reconnect, say) both get it, as one namespace, and nothing sent to it in
// the meantime is lost.
TEST(EventNamespaces, TwoConcurrentConnectsOfOneNamespaceShareIt) {
  Harness h;
  ASSERT_TRUE(h.open(echoTable()).ok());
  auto first = std::async(std::launch::async, [&] { return h.conn->ConnectNamespace("rmm"); });
  auto second = std::async(std::launch::async, [&] { return h.conn->ConnectNamespace("rmm"); });
  // The two requests may arrive in either order, so tokenA need not belong to the first call.
  // Nothing below depends on which is which.
  const std::string tokenA = tokenOf(h.next());
  const std::string tokenB = tokenOf(h.next());
  ASSERT_FALSE(tokenA.empty());
  ASSERT_FALSE(tokenB.empty());
  EXPECT_NE(tokenA, tokenB);
  h.server.sendText(tokenA + ";;;;;;");
  // Sent between the two answers. The first answer has connected the namespace, so this event must
  // be served, and the second answer must not put a new namespace in its place.
  h.server.sendText("$between;rmm;;echo;0;0;between");
  h.server.sendText(tokenB + ";;;;;;");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(a.value(), b.value());
  // The connection itself also holds that same object.
  EXPECT_EQ(h.conn->connectedNamespace("rmm"), a.value());
  EXPECT_EQ(h.next(), "$between;rmm;;echo;0;0;between");
  h.expectAlive();
}

TEST(EventNamespaces, MessagesOfANamespaceBeingConnectedWaitForTheConnect) {
  Harness h;
  ASSERT_TRUE(h.open(echoTable()).ok());
  auto connecting = std::async(std::launch::async, [&] { return h.conn->ConnectNamespace("rmm"); });
  const std::string token = tokenOf(h.next());
  // The server talks in "rmm" before it answers the connect; the reader must
  // not stall on that, or the answer below would never get through.
  h.server.sendText("$e1;rmm;;echo;0;0;first");
  h.server.sendText("$e2;rmm;;echo;0;0;second");
  h.server.sendText(token + ";;;;;;");
  auto ns = connecting.get();
  ASSERT_TRUE(ns.ok()) << ns.error().message;
  // Held back while the connect was pending, then served in the order of arrival. Without a
  // pending connect, events of a namespace that is not connected are dropped.
  EXPECT_EQ(h.next(), "$e1;rmm;;echo;0;0;first");
  EXPECT_EQ(h.next(), "$e2;rmm;;echo;0;0;second");
}

TEST(EventNamespaces, ServerSideNamespaceRequests) {
  Harness h;
  ASSERT_TRUE(h.open(echoTable()).ok());
  // All steps share one connection, so their order matters: the same "$x" event is dropped before
  // the connect, echoed after it and dropped again after the disconnect.
  struct Step {
    const char* name;
    std::string send;
    // A request that succeeds is answered with its token and six semicolons, even when it changes
    // nothing, as with the second connect. A refused one comes back with the error flag at 1 and
    // the reason as its body.
    std::string want;  // "" for no answer
  } steps[] = {
      {"connect without token is ignored", ";rmm;;_OnNamespaceConnect;0;0;", ""},
      {"connect with no-op is ignored", "$n;rmm;;_OnNamespaceConnect;0;1;", ""},
      {"events before the connect are dropped", "$x;rmm;;echo;0;0;hi", ""},
      {"connect of a table namespace", "$c1;rmm;;_OnNamespaceConnect;0;0;", "$c1;;;;;;"},
      {"events now served", "$x;rmm;;echo;0;0;hi", "$x;rmm;;echo;0;0;hi"},
      {"connect again", "$c2;rmm;;_OnNamespaceConnect;0;0;", "$c2;;;;;;"},
      {"connect of an unknown namespace", "$c3;other;room;_OnNamespaceConnect;0;0;",
       "$c3;other;room;_OnNamespaceConnect;1;0;bad namespace"},
      {"disconnect with no-op is ignored", "$d0;rmm;;_OnNamespaceDisconnect;0;1;", ""},
      {"disconnect", "$d1;rmm;;_OnNamespaceDisconnect;0;0;", "$d1;;;;;;"},
      {"events dropped after the disconnect", "$x;rmm;;echo;0;0;hi", ""},
      {"disconnect of what is not connected", "$d2;rmm;;_OnNamespaceDisconnect;0;0;", "$d2;;;;;;"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    h.server.sendText(s.send);
    if (s.want.empty()) {
      h.expectNoAnswer();
    } else {
      EXPECT_EQ(h.next(), s.want);
    }
  }
  // Neither the refused namespace nor the repeated disconnect may cost the connection.
  EXPECT_FALSE(h.conn->isClosed());
  EXPECT_EQ(h.conn->connectedNamespace("rmm"), nullptr);
}

TEST(EventNamespaces, RepliesOnlyToRoomsJoined) {
  Harness h;
  h.ready(echoTable());
  // The steps build on each other here too. Joins are not counted: "lobby" is joined twice, yet
  // the single leave "$l1" is enough to keep the answer to "$r4" from being sent.
  struct Step {
    const char* name;
    std::string send;
    std::string want;
  } steps[] = {
      {"room not joined: handled, answer not sent", "$r1;rmm;lobby;echo;0;0;a", ""},
      {"join without token is ignored", ";rmm;lobby;_OnRoomJoin;0;0;", ""},
      {"join", "$j1;rmm;lobby;_OnRoomJoin;0;0;", "$j1;;;;;;"},
      {"join twice", "$j2;rmm;lobby;_OnRoomJoin;0;0;", "$j2;;;;;;"},
      {"answer in the room", "$r2;rmm;lobby;echo;0;0;b", "$r2;rmm;lobby;echo;0;0;b"},
      {"other room", "$r3;rmm;hall;echo;0;0;c", ""},
      {"leave", "$l1;rmm;lobby;_OnRoomLeave;0;0;", "$l1;;;;;;"},
      {"left", "$r4;rmm;lobby;echo;0;0;d", ""},
      {"leave what was never joined", "$l2;rmm;hall;_OnRoomLeave;0;0;", "$l2;;;;;;"},
      {"join in a namespace not connected", "$j3;other;lobby;_OnRoomJoin;0;0;", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    h.server.sendText(s.send);
    if (s.want.empty()) {
      h.expectNoAnswer();
    } else {
      EXPECT_EQ(h.next(), s.want);
    }
  }
}

// ---- Dispatch and answers ----

TEST(EventDispatch, AnswersCarryTheOutcomeInTheRequestsFrameType) {
  events::NamespaceTable t = echoTable();
  t["rmm"]["fail"] = [](EventNamespace&, const EventMessage&) {
    // The semicolon in the text needs no escape: the body is the last field, and whatever follows
    // the sixth separator belongs to it.
    return EventOutcome::failure(platform::Error("it; broke"));
  };
  t["rmm"]["quiet"] = [](EventNamespace&, const EventMessage&) { return EventOutcome::nothing(); };
  t["rmm"]["empty"] = [](EventNamespace&, const EventMessage&) { return events::Reply(""); };
  // The return type is spelled out because the body only throws, and the lambda would otherwise be
  // deduced to return void. The exception's text becomes the body of an error answer.
  t["rmm"]["throws"] = [](EventNamespace&, const EventMessage&) -> EventOutcome {
    throw std::runtime_error("boom");
  };
  // Registered under the plain name. On the wire the semicolon is written as "@%!semicolon@%!",
  // which is undone before the lookup and put back in the answer.
  t["rmm"]["semi;colon"] = [](EventNamespace&, const EventMessage& m) {
    return events::Reply("got " + m.event);
  };
  Harness h;
  h.ready(t);
  // On the relay marker: a "!" as the second character is taken out of a longer token, so "a!bc"
  // is answered as "abc", while the two-character token "a!" comes back unchanged.
  struct Case {
    const char* name;
    std::string send;
    // The frame type the request is sent in, which its answer must have too.
    bool binary;
    std::string want;  // "" for no answer
  } cases[] = {
      {"reply", "$1;rmm;;echo;0;0;hello", false, "$1;rmm;;echo;0;0;hello"},
      {"body with semicolons reaches the handler whole", "$2;rmm;;echo;0;0;a;b;c;;", false,
       "$2;rmm;;echo;0;0;a;b;c;;"},
      {"escape text in the body stays", "$3;rmm;;echo;0;0;x@%!semicolon@%!y", false,
       "$3;rmm;;echo;0;0;x@%!semicolon@%!y"},
      {"binary request, binary answer", "$4;rmm;;echo;0;0;bin", true, "$4;rmm;;echo;0;0;bin"},
      {"no-op flag is carried back", "$5;rmm;;echo;0;1;n", false, "$5;rmm;;echo;0;1;n"},
      {"error answer", "$6;rmm;;fail;0;0;x", false, "$6;rmm;;fail;1;0;it; broke"},
      {"thrown error answers too", "$7;rmm;;throws;0;0;", false, "$7;rmm;;throws;1;0;boom"},
      {"empty reply body", "$8;rmm;;empty;0;0;x", false, "$8;rmm;;empty;0;0;"},
      {"relay marker removed", "a!bc;rmm;;echo;0;0;r", false, "abc;rmm;;echo;0;0;r"},
      {"two-character token echoed", "a!;rmm;;echo;0;0;r", false, "a!;rmm;;echo;0;0;r"},
      {"escaped event name both ways", "$9;rmm;;semi@%!semicolon@%!colon;0;0;", false,
       "$9;rmm;;semi@%!semicolon@%!colon;0;0;got semi;colon"},
      {"message without token still answered", ";rmm;;echo;0;0;t", false, ";rmm;;echo;0;0;t"},
      {"outcome nothing", "$10;rmm;;quiet;0;0;x", false, ""},
      {"unknown event", "$11;rmm;;nobody;0;0;x", false, ""},
      {"namespace not connected", "$12;other;;echo;0;0;x", false, ""},
      {"fewer than six separators", "$13;rmm;;echo;0;0", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.binary ? h.server.sendBinary(c.send) : h.server.sendText(c.send);
    if (c.want.empty()) {
      h.expectNoAnswer();
      continue;
    }
    auto f = h.server.nextFrame();
    // A missing frame is compared as "", which cannot match here because the cases without an
    // answer have been dealt with above.
    EXPECT_EQ(f ? f->payload : "", c.want);
    if (f) {
      EXPECT_EQ(f->opcode, c.binary ? op::binary : op::text);
    }
  }
  // Dropped messages and a throwing handler must leave the reader at work.
  h.expectAlive();
}

TEST(EventDispatch, AnyEventHandlerServesEventsWithoutOwnHandler) {
  events::NamespaceTable t = echoTable();
  t["rmm"][std::string(events::kOnAnyEvent)] = [](EventNamespace&, const EventMessage& m) {
    // m.event holds the name the server sent, not the key this handler is registered under.
    return events::Reply("any " + m.event);
  };
  Harness h;
  h.ready(t);
  EXPECT_EQ(h.ask("$1;rmm;;whatever;0;0;").payload, "$1;rmm;;whatever;0;0;any whatever");
  h.expectAlive();
}

TEST(EventDispatch, HandlersRunOneAtATimeInArrivalOrder) {
  // Declared ahead of the harness and so destroyed after it, since the handler refers to both.
  std::mutex mutex;
  std::vector<std::string> seen;
  events::NamespaceTable t;
  t["rmm"]["slow"] = [&](EventNamespace&, const EventMessage& m) {
    // Gives the later messages time to arrive while a handler is still running, so that
    // overlapping or reordered handlers would show.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    seen.push_back(m.body);
    return events::Reply(m.body);
  };
  Harness h;
  h.ready(t);
  for (int i = 0; i < 5; ++i) {
    h.server.sendText("$" + std::to_string(i) + ";rmm;;slow;0;0;" + std::to_string(i));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(h.next(), "$" + std::to_string(i) + ";rmm;;slow;0;0;" + std::to_string(i));
  }
  // Each handler records its body before it replies, so with five answers read all five entries
  // are in.
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(EventDispatch, JunkFramesNeverStopTheReader) {
  Harness h;
  h.ready(echoTable());
  // Opening frames sent too late, five separators where six are needed, a megabyte without any,
  // three megabytes of nothing else, and messages with the namespace or event left empty. The
  // explicit length of 4 is needed because the string starts with a zero byte, which would
  // otherwise end it.
  const std::string junk[] = {
      "M",
      "A",
      "H nope",
      std::string("\x00\xff\x13\x37", 4),
      std::string(1 << 20, ';').substr(0, 5),
      std::string(1 << 20, 'x'),
      std::string(3 << 20, ';'),
      ";;;;;;",
      "$t;rmm;;;0;0;",
      "$t;;;;;;",
  };
  // Each goes out as text and as binary, since requests are accepted in both frame types.
  for (const auto& j : junk) {
    h.server.sendText(j);
    h.server.sendBinary(j);
  }
  h.server.sendText("");  // an empty data frame is skipped
  h.expectAlive();
}

TEST(EventDispatch, PingIsAnsweredWhileTheReaderIsIdle) {
  Harness h;
  h.ready(echoTable());
  h.server.sendPing("keepalive");
  auto pong = h.server.nextFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, op::pong);
  // The pong has to carry the payload of the ping it answers.
  EXPECT_EQ(pong->payload, "keepalive");
}

// The server's keepalive pings keep coming while a handler runs (a command
// task can take minutes); unanswered, the server would drop the connection
// under the task's feet. The WebSocket client keeps reading between reads, so
// the reader running the handler does not stop the pong.
TEST(EventDispatch, PingIsAnsweredWhileAHandlerRuns) {
  // started tells the test that the handler is running; release lets the handler finish.
  platform::OneShot started, release;
  events::NamespaceTable t = echoTable();
  t["rmm"]["busy"] = [&](EventNamespace&, const EventMessage&) {
    started.raise();
    // Bounded, so that the handler ends even if release is never raised.
    release.waitFor(10s);
    return events::Reply("done");
  };
  Harness h;
  h.ready(t);
  h.server.sendText("$b;rmm;;busy;0;0;");
  ASSERT_TRUE(started.waitFor(5s));
  h.server.sendPing("keepalive");
  // The handler is still held at this point and cannot have answered, so the next frame has to be
  // the pong.
  auto pong = h.server.nextFrame();
  // Raised ahead of the checks: a failing ASSERT_TRUE leaves the test at once, and the handler
  // would then sit out its 10 s.
  release.raise();
  ASSERT_TRUE(pong) << "no pong while the handler ran";
  EXPECT_EQ(pong->opcode, op::pong);
  EXPECT_EQ(pong->payload, "keepalive");
  EXPECT_EQ(h.next(), "$b;rmm;;busy;0;0;done");
}

// ---- Emit and close ----

TEST(EventEmit, WritesTheEventAsATextFrame) {
  Harness h;
  h.ready(echoTable());
  EXPECT_TRUE(events::Emit(h.rmm, "ready", ""));
  auto f = h.server.nextFrame();
  ASSERT_TRUE(f);
  // The token in front is empty, as an emitted event expects no answer.
  EXPECT_EQ(f->payload, ";rmm;;ready;0;0;");
  EXPECT_EQ(f->opcode, op::text);
  EXPECT_TRUE(events::Emit(h.rmm, "a;b", "x;y"));
  // Only the event name is escaped; the semicolon in the body stays as it is.
  EXPECT_EQ(h.next(), ";rmm;;a@%!semicolon@%!b;0;0;x;y");
  // Without a namespace the emit is refused with false.
  EXPECT_FALSE(events::Emit(nullptr, "ready", ""));
  // The server disconnects the namespace: emits are refused unsent.
  h.server.sendText("$d;rmm;;_OnNamespaceDisconnect;0;0;");
  // Waiting for this answer makes sure that the disconnect has been dealt with before the next
  // emit.
  EXPECT_EQ(h.next(), "$d;;;;;;");
  EXPECT_FALSE(events::Emit(h.rmm, "ready", ""));
  h.expectNoAnswer();
}

TEST(EventClose, CloseDropsEverythingOnceAndSendsNoCloseFrame) {
  Harness h;
  h.ready(echoTable());
  EXPECT_FALSE(h.conn->closeNotification().isRaised());
  h.conn->Close();
  // A second Close is allowed and does nothing more.
  h.conn->Close();
  EXPECT_TRUE(h.conn->closeNotification().isRaised());
  EXPECT_TRUE(h.conn->isClosed());
  EXPECT_FALSE(h.conn->isAcknowledged());
  EXPECT_EQ(h.conn->connectedNamespace("rmm"), nullptr);
  // The test still holds the namespace object, but it no longer leads to an open connection.
  EXPECT_FALSE(events::Emit(h.rmm, "ready", ""));
  EXPECT_TRUE(h.server.waitForDisconnect());
  // Looked at only after the disconnect, when no further frame can arrive. The client just drops
  // the connection, without a close frame.
  for (const auto& f : h.server.receivedFrames()) EXPECT_NE(f.opcode, op::close);
}

TEST(EventClose, LosingTheConnectionFiresTheNotification) {
  struct Case {
    const char* name;
    // Only the server acts in these cases; the client side never calls Close, so it has to notice
    // the loss by itself.
    std::function<void(testkit::WsServer&)> play;
  } cases[] = {
      {"dropped", [](testkit::WsServer& s) { s.dropClient(); }},
      {"close frame", [](testkit::WsServer& s) { s.sendClose(1000); }},
      {"protocol error", [](testkit::WsServer& s) { s.sendRaw(std::string("\x8f\x00", 2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ready(echoTable());
    c.play(h.server);
    // Holders learn of the loss through this notification, so it must fire for an abrupt end as
    // well as for an orderly one.
    EXPECT_TRUE(h.conn->closeNotification().waitFor(2s));
    EXPECT_TRUE(h.conn->isClosed());
    EXPECT_FALSE(events::Emit(h.rmm, "ready", ""));
    EXPECT_TRUE(h.server.waitForDisconnect());
  }
}

TEST(EventClose, TheConnectionOutlivesItsLastHolderUntilClosed) {
  Harness h;
  h.ready(echoTable());
  // Lets the test watch the connection without keeping it alive.
  std::weak_ptr<EventConnection> weak = h.conn;
  // Kept to the end on purpose: the connection must go away although one of its namespaces is
  // still held.
  auto ns = h.rmm;
  h.conn.reset();
  h.rmm.reset();
  h.expectAlive();  // the reader still serves
  auto conn = weak.lock();
  ASSERT_TRUE(conn);
  conn->Close();
  conn.reset();
  // Polled, since the connection may be let go on another thread a little after Close has
  // returned.
  EXPECT_TRUE(testkit::eventually([&] { return weak.expired(); }));
  // The connection object is gone by now, and an emit through the namespace left over must simply
  // return false.
  EXPECT_FALSE(events::Emit(ns, "ready", ""));
}

}  // namespace
