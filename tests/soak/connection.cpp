#include "soak/connection.hpp"

#include <sys/socket.h>

#include <thread>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>

namespace mox::soak {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kDaemonId = "test-instance";

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string protocol_path(std::string_view local_path) {
  std::string out = "{\"components\":[";
  bool first = true;
  std::size_t i = 0;
  while (i < local_path.size()) {
    while (i < local_path.size() && local_path[i] == '/') ++i;
    std::size_t j = local_path.find('/', i);
    if (j == std::string_view::npos) j = local_path.size();
    if (j > i) {
      if (!first) out += ',';
      out += json_quoted(local_path.substr(i, j - i));
      first = false;
    }
    i = j;
  }
  return out + "],\"root\":\"/\"}";
}

Connection::Connection(std::uint16_t port, std::string route, std::chrono::milliseconds deadline,
                       CallCounters& counters)
    : route_(std::move(route)), deadline_(deadline), counters_(counters) {
  envelope_head_ = fmt::format(R"({{"type":"envelope","destination":"{}","origin":"{}","payload":)", kDaemonId, route_);
  beast::error_code ec;
  ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) throw Lost("connect: " + ec.message());
  ws_.next_layer().set_option(tcp::no_delay(true));
  ws_.read_message_max(64u * 1024 * 1024);
  ws_.text(true);
  bool done = false;
  ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  io_.run_for(deadline_);
  if (!done) {
    end_io();
    throw Stuck("the WebSocket handshake was not answered");
  }
  if (ec) {
    end_io();
    throw Lost("handshake: " + ec.message());
  }
  start_read();
  try {
    run_until([this] { return greeted_; }, "the greeting");
  } catch (...) {
    end_io();  // no destructor runs for a constructor that throws
    throw;
  }
}

Connection::~Connection() {
  closing_ = true;
  end_io();
}

// Closes the socket and lets every operation under way complete (with an
// error) while this object still exists.
void Connection::end_io() {
  closing_ = true;
  beast::error_code ignored;
  ws_.next_layer().close(ignored);
  io_.restart();
  io_.run_for(std::chrono::seconds(5));
}

std::string Connection::call(std::string_view service, std::string_view method, std::string_view args_json) {
  std::string id = fmt::format("r-{}", ++next_request_);
  send_rpc(fmt::format(R"({{"type":"call","requestId":"{}","service":"{}","method":"{}","args":{}}})", id, service,
                       method, args_json));
  sent_at_[id] = Clock::now();
  ++counters_.made;
  return id;
}

Reply Connection::reply(const std::string& request_id) {
  run_until([&] { return replies_.count(request_id) != 0; }, fmt::format("the reply to {}", request_id));
  auto node = replies_.extract(request_id);
  return std::move(node.mapped());
}

std::string Connection::new_stream_id() { return fmt::format("s-{}", ++next_stream_); }

void Connection::follow(const std::string& stream_id, StreamHandler handler) {
  streams_[stream_id] = std::move(handler);
}

void Connection::forget(const std::string& stream_id) { streams_.erase(stream_id); }

void Connection::send_data(const std::string& stream_id, std::string_view data_json) {
  std::string payload = R"({"type":"stream_data","streamId":")";
  payload += stream_id;
  payload += R"(","data":)";
  payload += data_json;
  payload += '}';
  send_rpc(payload);
}

void Connection::send_paused(const std::string& stream_id) {
  send_rpc(fmt::format(R"({{"type":"stream_paused","streamId":"{}"}})", stream_id));
}

void Connection::send_resumed(const std::string& stream_id) {
  send_rpc(fmt::format(R"({{"type":"stream_resumed","streamId":"{}"}})", stream_id));
}

void Connection::send_closed(const std::string& stream_id) {
  send_rpc(fmt::format(R"({{"type":"stream_closed","streamId":"{}","error":null}})", stream_id));
}

void Connection::send_rpc(std::string_view payload) {
  std::string text;
  text.reserve(envelope_head_.size() + payload.size() + payload.size() / 8 + 8);
  text = envelope_head_;
  text += json_quoted(payload);
  text += '}';
  send_text(std::move(text));
}

void Connection::send_text(std::string text) {
  if (closing_ || lost_) return;
  queued_bytes_ += text.size();
  queue_.push_back(std::move(text));
  start_write();
}

void Connection::start_write() {
  if (writing_ || queue_.empty() || lost_) return;
  writing_ = true;
  ws_.async_write(asio::buffer(queue_.front()), [this](beast::error_code ec, std::size_t) {
    writing_ = false;
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    if (ec) {
      if (!closing_ && !lost_) lost_ = "write: " + ec.message();
      return;
    }
    if (!closing_) start_write();
  });
}

void Connection::start_read() {
  if (reading_ || stalled_ || lost_) return;
  reading_ = true;
  buffer_.clear();
  ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
      if (!closing_ && !lost_) lost_ = "read: " + ec.message();
      return;
    }
    const auto data = buffer_.cdata();
    dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
    start_read();
  });
}

void Connection::dispatch(std::string_view text) {
  simdjson::dom::element outer;
  std::string_view type;
  if (outer_.parse(text.data(), text.size()).get(outer) != simdjson::SUCCESS || outer["type"].get(type)) {
    ++stray_;
    return;
  }
  if (type == "greeting") {
    greeted_ = true;
    return;
  }
  std::string_view payload;
  simdjson::dom::element inner;
  std::string_view kind;
  if (type != "envelope" || outer["payload"].get(payload) || inner_.parse(payload.data(), payload.size()).get(inner) ||
      inner["type"].get(kind)) {
    ++stray_;
    return;
  }
  if (kind == "call_result" || kind == "call_failure") {
    std::string_view id_view;
    if (inner["requestId"].get(id_view)) {
      ++stray_;
      return;
    }
    std::string id(id_view);
    auto sent = sent_at_.find(id);
    if (sent == sent_at_.end()) {
      ++stray_;
      return;
    }
    Reply reply;
    reply.latency = Clock::now() - sent->second;
    slowest_ = std::max(slowest_, reply.latency);
    sent_at_.erase(sent);
    ++counters_.answered;
    if (kind == "call_result") {
      simdjson::dom::element result;
      if (!inner["result"].get(result)) reply.result = simdjson::minify(result);
    } else {
      reply.failed = true;
      std::string_view error;
      if (!inner["error"]["requestError"].get(error)) reply.error = std::string(error);
    }
    replies_[id] = std::move(reply);
    return;
  }
  std::string_view stream_id;
  if (inner["streamId"].get(stream_id)) {
    ++stray_;
    return;
  }
  auto handler = streams_.find(std::string(stream_id));
  if (handler == streams_.end()) {
    ++stray_;
    return;
  }
  StreamEvent event;
  if (kind == "stream_data") {
    event.kind = StreamEvent::Kind::Data;
    if (inner["data"].get(event.data)) {
      ++stray_;
      return;
    }
  } else if (kind == "stream_paused") {
    event.kind = StreamEvent::Kind::Paused;
  } else if (kind == "stream_resumed") {
    event.kind = StreamEvent::Kind::Resumed;
  } else if (kind == "stream_closed") {
    event.kind = StreamEvent::Kind::Closed;
    simdjson::dom::element error;
    if (!inner["error"].get(error) && !error.is_null()) {
      event.failed = true;
      std::string_view text_error;
      if (!error["requestError"].get(text_error)) event.error = text_error;
    }
  } else {
    ++stray_;
    return;
  }
  // The handler may forget its stream (or follow another) while it runs.
  StreamHandler run = handler->second;
  run(event);
}

void Connection::run_until(const std::function<bool()>& done, std::string_view what) {
  const auto until = Clock::now() + deadline_;
  while (!done()) {
    if (lost_) throw Lost(fmt::format("{} while waiting for {}", *lost_, what));
    if (Clock::now() >= until) throw Stuck(fmt::format("no answer within {} s: {}", deadline_.count() / 1000, what));
    if (io_.stopped()) io_.restart();
    io_.run_one_until(until);
  }
}

void Connection::run_for(std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    if (lost_) throw Lost(*lost_);
    if (io_.stopped()) io_.restart();
    io_.run_one_until(until);
  }
}

void Connection::reset() {
  closing_ = true;
  const linger hard{1, 0};
  ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  end_io();
}

bool Connection::close_handshake() {
  // The write under way (if any) ends first: Beast writes one message at a
  // time, and a close is a write. Whatever is still queued is dropped.
  try {
    run_until([this] { return !writing_; }, "the last write before the close");
  } catch (const std::exception&) {
    end_io();
    return false;
  }
  closing_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  bool done = false;
  beast::error_code result;
  ws_.async_close(websocket::close_code::normal, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  const auto until = Clock::now() + deadline_;
  while (!done && Clock::now() < until) {
    if (io_.stopped()) io_.restart();
    io_.run_one_until(until);
  }
  end_io();
  return done && !result;
}

void Connection::stall_then_close(std::chrono::milliseconds stall) {
  stalled_ = true;  // no read is started again; the io_context is not run meanwhile
  std::this_thread::sleep_for(stall);
  end_io();
}

}  // namespace mox::soak
