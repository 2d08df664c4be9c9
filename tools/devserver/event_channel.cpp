/*
 * Keeps WebSocket connections to agents, sends them tasks and collects the answers. The server's
 * upgrade hook leads to State::accept, which makes a ChannelSession per socket; the session cuts
 * the byte stream into frames, joins frames into messages and matches replies to tasks by wait
 * token. Tasks come from the /dev/task/ route or from sendTask(), and both go through State::send
 * on the I/O thread. Sessions and their map belong to that thread, while finished answers and the
 * list of connected agents are shared with other threads under State's mutex.
 */
#include "devserver/event_channel.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "devserver/upgrade.h"
#include "events/messaging/event_message.h"
#include "platform/net/ws_frame.h"
#include "platform/uuid.h"

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using platform::WsOpcode;

namespace {

constexpr size_t kShownBytes = 4096;  // longer frames are cut in the log
constexpr size_t kKeptAnswers = 256;  // answers kept for GET /dev/answers/
// Compared with the payload length that a frame announces: 64 * 2^20 = 67108864 bytes.
constexpr uint64_t kMaxMessage = 64u << 20;

// Used both when an agent connects and when a task is sent, so different spellings of a UUID meet.
// Text that is not a UUID serves as its own key.
std::string sessionKey(std::string_view text) {
  auto id = platform::Uuid::parse(text);
  return id ? id->text() : std::string(text);
}

// A frame for a person: printable ASCII as it is, the rest escaped, and long
// frames cut.
std::string shown(std::string_view bytes) {
  std::string out = "\"";
  // The cut counts input bytes; an escaped byte such as 0x07 takes four characters, \x07, so the
  // result can be longer than kShownBytes.
  for (size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += "\"";
  if (bytes.size() > kShownBytes) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// Finds the first key=value pair and returns the value as written, without percent decoding. For
// "a=1&event=install" the first pair ends at 3, the search goes on at 4, and "install" is
// returned. A missing key and an empty value both give an empty string.
std::string queryValue(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

class ChannelSession;

}  // namespace

// Owned jointly by the channel, the server's handlers and work posted to the executor, so it can
// outlive EventChannel. The server itself is held by reference and must outlive the use of this
// state.
struct EventChannel::State : std::enable_shared_from_this<EventChannel::State> {
  DevServer& server;
  asio::any_io_executor executor;
  // One counter for sessions and tasks: if the first session is #1, the next task is "$dev2".
  std::atomic<uint64_t> nextId{1};

  // I/O thread only.
  std::map<std::string, std::shared_ptr<ChannelSession>> sessions;  // by UUID, the latest

  mutable std::mutex mutex;  // what other threads read
  // Signalled under the mutex for each new answer; a waiter in sendTask() then looks for its own
  // token.
  std::condition_variable answered;
  std::vector<std::string> connected;
  std::map<std::string, TaskAnswer> answers;  // by token
  std::deque<std::string> answerOrder;

  explicit State(DevServer& s) : server(s), executor(executorOf(s)) {}

  void log(const std::string& line) { server.logLine(line); }
  void accept(tcp::socket socket, HttpRequest request);
  RouteAnswer postTask(const RouteRequest& r);
  RouteAnswer getAnswer(const RouteRequest& r);
  // I/O thread: sends the task; empty when no agent of that UUID is connected.
  std::optional<std::string> send(const std::string& uuid, const std::string& event,
                                  const std::string& body);
  void recordAnswer(TaskAnswer answer) {
    std::lock_guard lock(mutex);
    answerOrder.push_back(answer.token);
    answers[answer.token] = std::move(answer);
    // Drops the oldest first: with 256 kept, the 257th answer removes the first one.
    while (answerOrder.size() > kKeptAnswers) {
      answers.erase(answerOrder.front());
      answerOrder.pop_front();
    }
    answered.notify_all();
  }
  // Copies the keys for other threads, which must not touch sessions. Call it after each change to
  // that map.
  void refreshConnected() {
    std::lock_guard lock(mutex);
    connected.clear();
    for (const auto& [uuid, s] : sessions) connected.push_back(uuid);
  }
};

namespace {

// Lives on the I/O thread. Pending reads and writes hold it through shared_from_this(), so it may
// outlast its entry in the sessions map.
class ChannelSession : public std::enable_shared_from_this<ChannelSession> {
 public:
  ChannelSession(std::weak_ptr<EventChannel::State> state, tcp::socket socket, std::string uuid,
                 std::string id)
      : state_(std::move(state)),
        ws_(std::move(socket)),
        uuid_(std::move(uuid)),
        id_(std::move(id)) {}

  const std::string& uuid() const { return uuid_; }
  const std::string& id() const { return id_; }

  void start(HttpRequest request) {
    // The HTTP server has already read the upgrade request, so the handshake works from that
    // object rather than from the socket.
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->log("handshake failed: " + ec.message());
      self->log("connected");
      self->read();
    });
  }

  void sendText(const std::string& payload) {
    log("> " + shown(payload));
    write(WsOpcode::text, payload);
  }

  // Closes the TCP socket without a close frame. A pending read then completes with an error, and
  // its handler calls ended() later, not within this call.
  void close() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  void log(const std::string& line) {
    if (auto state = state_.lock()) state->log("ws " + uuid_ + " #" + id_ + " " + line);
  }

  // One read is pending at a time, since chunk_ is reused. The next starts only after takeFrames()
  // has consumed every complete frame.
  void read() {
    ws_.next_layer().async_read_some(asio::buffer(chunk_),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       if (ec)
                                         return self->ended("connection ended: " + ec.message());
                                       self->buffer_.append(self->chunk_, n);
                                       if (!self->takeFrames()) return;
                                       self->read();
                                     });
  }

  // False once the session has ended.
  bool takeFrames() {
    while (true) {
      auto header = platform::parseWsFrameHeader(buffer_);
      if (!header) return protocolError(header.error().message);
      // No error but no header either: too few bytes so far, so wait for the next read.
      if (!*header) return true;
      const auto h = **header;
      // RFC 6455 requires clients to mask their frames.
      if (!h.masked) return protocolError("unmasked client frame");
      // Tested on the header alone, before the payload is collected in buffer_.
      if (h.payloadLength > kMaxMessage) return protocolError("frame too large");
      // A masked frame with a 5-byte payload has a 6-byte header. With 9 bytes buffered, 9 - 6 = 3
      // is less than 5, so the bytes stay for the next read.
      if (buffer_.size() - h.headerLength < h.payloadLength) return true;
      std::string payload = buffer_.substr(h.headerLength, h.payloadLength);
      buffer_.erase(0, h.headerLength + h.payloadLength);
      platform::applyWsMask(payload.data(), payload.size(), h.mask);
      if (!onFrame(h, std::move(payload))) return false;
    }
  }

  // Returns false only for a close frame. Control frames return before message_ is touched, so a
  // ping between two fragments does not disturb the message being joined.
  bool onFrame(const platform::WsFrameHeader& h, std::string payload) {
    switch (h.opcode) {
      case WsOpcode::ping:
        log("< ping " + shown(payload));
        write(WsOpcode::pong, payload);
        return true;
      case WsOpcode::pong: log("< pong " + shown(payload)); return true;
      case WsOpcode::close: {
        log("< close " + shown(payload));
        // The first two bytes of a close payload are the status code, which is echoed without the
        // reason text. An empty payload gives an empty echo.
        write(WsOpcode::close, payload.substr(0, 2));
        ended("closed by the agent");
        return false;
      }
      case WsOpcode::text:
      case WsOpcode::binary:
        message_ = std::move(payload);
        // Set by the first frame only, because continuation frames do not repeat the type.
        binary_ = h.opcode == WsOpcode::binary;
        break;
      case WsOpcode::continuation: message_ += payload; break;
    }
    if (!h.fin) return true;
    // exchange leaves message_ empty for the next message.
    onMessage(std::exchange(message_, {}));
    return true;
  }

  void onMessage(const std::string& text) {
    log(std::string("< ") + (binary_ ? "binary " : "") + shown(text));
    // Until the agent has sent "M", other messages are logged and dropped. The reply carries the
    // session id, for instance "A7" for session 7.
    if (!acknowledged_) {
      if (text == "M") {
        acknowledged_ = true;
        sendText("A" + id_);
      }
      return;
    }
    const auto m = events::parseMessage(text, binary_);
    if (m.invalid) return;
    // The agent waits for a reply to its namespace request, so an empty one with the same token
    // completes it.
    if (m.event == events::kOnNamespaceConnect && !m.waitToken.empty() && !m.noOpFlag) {
      sendText(events::emptyReply(m.waitToken));
      log("namespace " + shown(m.nameSpace) + " connected");
      return;
    }
    const auto it = pending_.find(m.waitToken);
    // Only tokens this session has sent and not yet seen answered count; a second reply to the
    // same token is dropped because the first erased it.
    if (m.waitToken.empty() || it == pending_.end()) return;
    TaskAnswer answer{m.waitToken, it->second, !m.errorText.ok(),
                      !m.errorText.ok() ? m.errorText->message : m.body};
    pending_.erase(it);
    log("answer to " + answer.token + " (" + answer.event + (answer.error ? ", error" : "") +
        "):\n" + answer.answer);
    // Comes last because the answer is moved away, and the log line above still needs it.
    if (auto state = state_.lock()) state->recordAnswer(std::move(answer));
  }

 public:
  // The event name is remembered by token so that onMessage() can put it into the TaskAnswer. The
  // entry stays until the answer arrives or the session is destroyed.
  void ask(const std::string& token, const std::string& event, const std::string& body) {
    pending_[token] = event;
    events::EventMessage m;
    m.waitToken = token;
    m.nameSpace = "rmm";
    m.event = event;
    m.body = body;
    sendText(events::serializeMessage(m));
  }

 private:
  bool protocolError(const std::string& why) {
    ended("protocol error: " + why);
    close();
    return false;
  }

  void ended(const std::string& why) {
    // A failed read and a failed write can both report the end; only the first reason is logged.
    if (ended_) return;
    ended_ = true;
    log(why);
    const auto state = state_.lock();
    if (!state) return;
    const auto it = state->sessions.find(uuid_);
    // After a reconnect the map holds the newer session under the same UUID, and the old one,
    // ending later, must not remove it.
    if (it != state->sessions.end() && it->second.get() == this) {
      state->sessions.erase(it);
      state->refreshConnected();
    }
  }

  // Writes on one socket must not overlap, so frames queue up. With three frames in a row the
  // first starts the write, and the other two follow from its completion handler.
  void write(WsOpcode op, const std::string& payload) {
    std::string frame;
    platform::appendWsFrame(frame, op, payload);
    queue_.push_back(std::move(frame));
    if (queue_.size() == 1) writeNext();
  }

  void writeNext() {
    // The buffer refers to the front string, which stays in place until the handler pops it;
    // push_back on a deque does not move existing elements.
    asio::async_write(ws_.next_layer(), asio::buffer(queue_.front()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->queue_.pop_front();
                        if (ec) return self->ended("write failed: " + ec.message());
                        if (!self->queue_.empty()) self->writeNext();
                      });
  }

  // Weak: the state keeps its sessions, not the other way round.
  std::weak_ptr<EventChannel::State> state_;
  websocket::stream<tcp::socket> ws_;  // for the handshake; frames go on the socket
  std::string uuid_;
  std::string id_;
  bool acknowledged_ = false;
  bool ended_ = false;
  std::string buffer_;
  char chunk_[16384];
  std::string message_;
  bool binary_ = false;
  std::deque<std::string> queue_;
  std::map<std::string, std::string> pending_;  // wait token → event
};

}  // namespace

void EventChannel::State::accept(tcp::socket socket, HttpRequest request) {
  const std::string target(request.target());
  const std::string path = target.substr(0, target.find('?'));
  const std::string uuid = sessionKey(path.substr(std::string("/rmm/ws/").size()));
  const std::string id = std::to_string(nextId++);
  auto session = std::make_shared<ChannelSession>(weak_from_this(), std::move(socket), uuid, id);
  // A reconnecting agent replaces its old session.
  if (auto old = sessions.find(uuid); old != sessions.end()) old->second->close();
  sessions[uuid] = session;
  refreshConnected();
  session->start(std::move(request));
}

// Returns the token under which the answer will be recorded, without waiting for it.
std::optional<std::string> EventChannel::State::send(const std::string& uuid,
                                                     const std::string& event,
                                                     const std::string& body) {
  const auto it = sessions.find(sessionKey(uuid));
  if (it == sessions.end()) return std::nullopt;
  const std::string token = "$dev" + std::to_string(nextId++);
  it->second->ask(token, event, body);
  return token;
}

// Answers 202 at once, as waiting here would block the I/O thread that must read the agent's
// reply. The caller asks for the result with the token at /dev/answers/.
RouteAnswer EventChannel::State::postTask(const RouteRequest& r) {
  const std::string uuid = r.path.substr(std::string("/dev/task/").size());
  std::string event = queryValue(r.query, "event");
  if (event.empty()) event = "command";
  const auto token = send(uuid, event, r.body);
  if (!token) {
    return {404, nlohmann::json{{"error", "no agent connected with UUID " + uuid}}.dump(),
            "no agent"};
  }
  return {202,
          nlohmann::json{{"token", *token}, {"agent", sessionKey(uuid)}, {"event", event}}.dump(),
          event + " sent as " + *token};
}

RouteAnswer EventChannel::State::getAnswer(const RouteRequest& r) {
  const std::string token = r.path.substr(std::string("/dev/answers/").size());
  std::lock_guard lock(mutex);
  const auto it = answers.find(token);
  // Also the result for an unknown token and for an answer already pushed out by newer ones.
  if (it == answers.end()) {
    return {404, nlohmann::json{{"error", "no answer yet to " + token}}.dump(), "no answer yet"};
  }
  const TaskAnswer& a = it->second;
  // Output need not be UTF-8; the JSON writer replaces what is not.
  const nlohmann::json body = {
      {"token", a.token}, {"event", a.event}, {"error", a.error}, {"answer", a.answer}};
  return {200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "answer sent"};
}

// The handlers hold the state, so they stay usable after the channel is gone. Construct the
// channel before the server starts, because this registers routes.
EventChannel::EventChannel(DevServer& server) : state_(std::make_shared<State>(server)) {
  setUpgradeHandler(server, [state = state_](tcp::socket socket, HttpRequest request) {
    state->accept(std::move(socket), std::move(request));
  });
  server.addRoute("POST", "/dev/task/",
                  [state = state_](const RouteRequest& r) { return state->postTask(r); });
  server.addRoute("GET", "/dev/answers/",
                  [state = state_](const RouteRequest& r) { return state->getAnswer(r); });
}

EventChannel::~EventChannel() {
  // Sessions keep the state alive; closing them lets the server's I/O thread
  // drop them.
  asio::post(state_->executor, [state = state_] {
    // Closing does not alter the map during the loop; each session removes itself later, when its
    // pending read fails.
    for (auto& [uuid, s] : state->sessions) s->close();
  });
}

std::vector<std::string> EventChannel::connectedAgents() const {
  std::lock_guard lock(state_->mutex);
  return state_->connected;
}

// Blocks the caller, so it must not run on the I/O thread, which has to send the task and read the
// reply. The time limit applies to each of the two waits: with 5 seconds the call can take nearly
// 10.
platform::Result<TaskAnswer> EventChannel::sendTask(const std::string& uuid,
                                                    const std::string& event,
                                                    const std::string& body,
                                                    std::chrono::milliseconds timeout) {
  // Shared with the posted work, which may still run after this call has given up waiting.
  auto sent = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = sent->get_future();
  asio::post(state_->executor, [state = state_, sent, uuid, event, body] {
    sent->set_value(state->send(uuid, event, body));
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return platform::Error("the server's I/O thread did not take the task");
  }
  const auto token = future.get();
  if (!token) return platform::Error("no agent connected with UUID " + uuid);
  std::unique_lock lock(state_->mutex);
  // The condition is tested before sleeping, so an answer that came before this line is not
  // missed.
  if (!state_->answered.wait_for(lock, timeout,
                                 [&] { return state_->answers.count(*token) != 0; })) {
    return platform::Error("no answer to " + *token + " within the time limit");
  }
  return state_->answers[*token];
}

}  // namespace devserver
