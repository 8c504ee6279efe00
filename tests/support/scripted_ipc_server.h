// A daemon stand-in for the tests of IPC clients: the project's loopback
// websocket server with a scripted delegate that records every message,
// answers the registration as told (at once, after a delay, with another
// message type, or never) and can answer every remote call with one fixed
// result.
//
// Thread safety: the main loop's thread, which the test runs (the server
// works only while the test pumps the loop).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "abstract/base/allocator.h"
#include "abstract/types/ipc_messages.h"
#include "common/io_context.h"
#include "common/net/websocket_server.h"
#include "support/main_loop_pump.h"

class ScriptedIpcServer final : public IWebsocketServerDelegate {
 public:
  enum Answer { ACCEPT, ANSWER_WRONG_TYPE, SILENT };
  // The result every remote call receives when set.
  struct Reply {
    int code = 0;
    bool binary = false;
    std::string payload;
  };

  explicit ScriptedIpcServer(Answer answer = ACCEPT) : answer_(answer) {
    wss = websocket_server_start(this, 0, {Message::PROTOCOL_HOST_IPC});
  }
  ~ScriptedIpcServer() {
    for (auto& timer : timers_) timer->cancel();
    if (!wss) return;
    websocket_server_stop(wss);
    pump_main_loop_until([&] { return stopped; });
    websocket_server_destroy(&wss);
  }
  ScriptedIpcServer(const ScriptedIpcServer&) = delete;
  ScriptedIpcServer& operator=(const ScriptedIpcServer&) = delete;

  // The acceptance of a registration follows this long after it.
  void set_accept_delay(std::chrono::milliseconds delay) { accept_delay_ = delay; }
  void set_reply(Reply reply) { reply_ = std::move(reply); }

  void on_open(int id, Message::Protocol) override {
    ++opened;
    last_id = id;
  }
  void on_message(int id, const Message* message, ConstArray<uint8_t> bytes) override {
    received.emplace_back(reinterpret_cast<const char*>(bytes.data), bytes.size);
    uint8_t type = Message::type_of(message);
    if (type == Message::TYPE_IPC_RPC_REQ) {
      auto* request = reinterpret_cast<const MessageIPCReqRemoteProcedureCall*>(message);
      std::vector<std::string> words;
      for (const RelArray<char>& word : request->arguments.get()) words.emplace_back(to_string_view(word.get()));
      calls.push_back(words);
      if (reply_) answer_call(id, request->request_id, reply_->code, reply_->binary, reply_->payload);
      return;
    }
    if (type != Message::TYPE_IPC_HOST_REGISTER) return;
    if (answer_ == ACCEPT) {
      if (accept_delay_.count() == 0) return accept(id);
      timers_.push_back(std::make_unique<asio::steady_timer>(context, accept_delay_));
      timers_.back()->async_wait([this, id](const asio::error_code& error) {
        if (!error) accept(id);
      });
    } else if (answer_ == ANSWER_WRONG_TYPE) {
      MessageIPCEventRemoveListener other;
      MessageIPCEventRemoveListener::build(&other, 1);
      websocket_server_send_message(wss, id, reinterpret_cast<const Message*>(&other));
    }
  }
  void on_close(int, int, ConstArray<char>) override { ++closed; }
  void on_conn_error(int) override { ++closed; }
  void on_error() override {}
  void on_stopped() override { stopped = true; }

  uint16_t port() const { return websocket_server_port(wss); }
  // The received messages of one type.
  std::vector<std::string> of_type(uint8_t type) const {
    std::vector<std::string> found;
    for (const std::string& bytes : received) {
      if (static_cast<uint8_t>(bytes[0]) == type) found.push_back(bytes);
    }
    return found;
  }
  // Answers a call on the last connection.
  void answer(uint32_t request_id, int code, bool binary, const std::string& payload) {
    answer_call(last_id, request_id, code, binary, payload);
  }

  WebsocketServer* wss = nullptr;
  std::vector<std::string> received;
  // The words of every remote call, in arrival order.
  std::vector<std::vector<std::string>> calls;
  int opened = 0;
  int closed = 0;
  int accepted = 0;
  int last_id = -1;
  bool stopped = false;

 private:
  void accept(int id) {
    MessageIPCHostAccepted accepted_message;
    MessageIPCHostAccepted::build(&accepted_message);
    websocket_server_send_message(wss, id, reinterpret_cast<const Message*>(&accepted_message));
    ++accepted;
  }
  void answer_call(int id, uint32_t request_id, int code, bool binary, const std::string& payload) {
    AllocatorFixed<1024> arena;
    auto* result = MessageIPCResRemoteProcedureCall::build(&arena, request_id, code, binary,
                                                           {payload.size(), payload.data()});
    websocket_server_send_message(wss, id, reinterpret_cast<const Message*>(result));
  }

  Answer answer_;
  std::chrono::milliseconds accept_delay_{0};
  std::optional<Reply> reply_;
  std::vector<std::unique_ptr<asio::steady_timer>> timers_;
};
