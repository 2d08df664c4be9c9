#include "events/messaging/event_message.h"

#include <gtest/gtest.h>

#include "testkit/pattern.h"

namespace {

using events::EventMessage;
using events::parseMessage;
using events::serializeMessage;

TEST(EventMessage, ParsesTheSevenFields) {
  struct Case {
    const char* name;
    std::string frame;
    std::string token, nameSpace, room, event;
    bool errorFlag, noOp;
    std::string body;
    std::optional<std::string> error;
    bool relayed;
  } cases[] = {
      {"task", "$17;rmm;;command;0;0;{\"data\":\"ls\"}", "$17", "rmm", "", "command", false, false,
       "{\"data\":\"ls\"}", std::nullopt, false},
      {"body keeps its semicolons", "t;rmm;;command;0;0;a;b;;c", "t", "rmm", "", "command", false,
       false, "a;b;;c", std::nullopt, false},
      {"six separators only", ";;;;;;", "", "", "", "", false, false, "", std::nullopt, false},
      {"error text", "t;rmm;r;ev;1;0;something broke", "t", "rmm", "r", "ev", true, false, "",
       "something broke", false},
      {"error flag without text is no error", "t;rmm;;ev;1;0;", "t", "rmm", "", "ev", true, false,
       "", std::nullopt, false},
      {"flags are true only for exactly 1", "t;rmm;;ev;yes;11;body", "t", "rmm", "", "ev", false,
       false, "body", std::nullopt, false},
      {"no-op flag", "t;rmm;;ev;0;1;", "t", "rmm", "", "ev", false, true, "", std::nullopt, false},
      {"escaped names", "t;a@%!semicolon@%!b;r@%!semicolon@%!;e@%!semicolon@%!v;0;0;x", "t", "a;b",
       "r;", "e;v", false, false, "x", std::nullopt, false},
      {"escape text in the body stays", "t;rmm;;ev;0;0;@%!semicolon@%!", "t", "rmm", "", "ev",
       false, false, "@%!semicolon@%!", std::nullopt, false},
      {"relay marker", "a!bc;rmm;;ev;0;0;", "abc", "rmm", "", "ev", false, false, "", std::nullopt,
       true},
      {"relay marker on a long token", "$!123;rmm;;ev;0;0;", "$123", "rmm", "", "ev", false, false,
       "", std::nullopt, true},
      {"two characters are no relay", "a!;rmm;;ev;0;0;", "a!", "rmm", "", "ev", false, false, "",
       std::nullopt, false},
      {"marker only in second place", "!ab;rmm;;ev;0;0;", "!ab", "rmm", "", "ev", false, false, "",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EventMessage m = parseMessage(c.frame, false);
    EXPECT_FALSE(m.invalid);
    EXPECT_EQ(m.waitToken, c.token);
    EXPECT_EQ(m.nameSpace, c.nameSpace);
    EXPECT_EQ(m.room, c.room);
    EXPECT_EQ(m.event, c.event);
    EXPECT_EQ(m.errorFlag, c.errorFlag);
    EXPECT_EQ(m.noOpFlag, c.noOp);
    EXPECT_EQ(m.body, c.body);
    EXPECT_EQ(!m.errorText.ok(), c.error.has_value());
    if (!m.errorText.ok() && c.error) {
      EXPECT_EQ(m.errorText->message, *c.error);
    }
    EXPECT_EQ(m.relayed, c.relayed);
  }
}

TEST(EventMessage, FramesWithFewerThanSixSeparatorsAreInvalid) {
  for (const std::string frame : {"", "M", "A123", ";;;;;", "t;rmm;;ev;0;0", "\x01\xff\xfe"}) {
    SCOPED_TRACE(frame);
    EXPECT_TRUE(parseMessage(frame, true).invalid);
  }
}

TEST(EventMessage, KnownErrorsAreRecognisedByTheirExactText) {
  EXPECT_EQ(parseMessage("t;x;;e;1;0;bad namespace", false).errorText.error(),
            events::ErrBadNamespace);
  EXPECT_EQ(parseMessage("t;x;;e;1;0;bad room", false).errorText.error(), events::ErrBadRoom);
  EXPECT_EQ(parseMessage("t;x;;e;1;0;write closed", false).errorText.error(),
            events::ErrWriteClosed);
  EXPECT_EQ(parseMessage("t;x;;e;1;0;invalid payload", false).errorText.error(),
            events::ErrInvalidPayload);
  EXPECT_NE(parseMessage("t;x;;e;1;0;Bad Namespace", false).errorText.error(),
            events::ErrBadNamespace);
}

TEST(EventMessage, Serialises) {
  EventMessage emit;
  emit.nameSpace = "rmm";
  emit.event = "ready";
  EXPECT_EQ(serializeMessage(emit), ";rmm;;ready;0;0;");

  EventMessage answer;
  answer.waitToken = "$5";
  answer.nameSpace = "r;m";
  answer.room = ";";
  answer.event = "com;mand";
  answer.noOpFlag = true;
  answer.body = "a;b @%!semicolon@%!";
  EXPECT_EQ(serializeMessage(answer),
            "$5;r@%!semicolon@%!m;@%!semicolon@%!;com@%!semicolon@%!mand;0;1;a;b @%!semicolon@%!");

  answer.errorText = platform::Error("no; way");
  EXPECT_EQ(serializeMessage(answer),
            "$5;r@%!semicolon@%!m;@%!semicolon@%!;com@%!semicolon@%!mand;1;1;no; way");
}

TEST(EventMessage, RoundTripKeepsEveryField) {
  EventMessage m;
  m.waitToken = "$42";
  m.nameSpace = "n;s";
  m.room = "ro;om";
  m.event = ";ev;";
  m.noOpFlag = true;
  m.body = std::string("bin\0ary;;", 9);
  const EventMessage back = parseMessage(serializeMessage(m), true);
  EXPECT_EQ(back.waitToken, m.waitToken);
  EXPECT_EQ(back.nameSpace, m.nameSpace);
  EXPECT_EQ(back.room, m.room);
  EXPECT_EQ(back.event, m.event);
  EXPECT_EQ(back.noOpFlag, true);
  EXPECT_EQ(back.body, m.body);
  EXPECT_TRUE(back.binaryFrame);
}

TEST(EventMessage, EmptyReplyAndWaitTokens) {
  EXPECT_EQ(events::emptyReply("$123"), "$123;;;;;;");
  const std::string a = events::newWaitToken();
  const std::string b = events::newWaitToken();
  EXPECT_TRUE(testkit::fullMatch(a, R"(\$\d{19})")) << a;
  EXPECT_NE(a, b);
}

}  // namespace
