#include "logs/log.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logs/config.hpp"
#include "logs/state.hpp"

namespace mox::logs {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
}  // namespace detail

namespace {

std::atomic<const LoggerState*> g_state{nullptr};

// Every state ever installed, so that a pointer loaded from g_state stays
// valid for as long as a writer may use it. Only tests install more than one.
std::mutex g_states_mu;
std::vector<std::unique_ptr<LoggerState>> g_states;

// `path` covers `target` when it equals it or is a prefix of it that ends at a
// "::" segment boundary: server::rpc covers server::rpc::executor, not
// server::rpcx.
bool covers(std::string_view path, std::string_view target) {
  if (!target.starts_with(path)) return false;
  const std::string_view rest = target.substr(path.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

Level LoggerState::level_for(std::string_view target) const {
  for (const ModuleLevel& m : modules) {
    if (covers(m.path, target)) return m.level;
  }
  return root_level;
}

Level LoggerState::max_level() const {
  Level max = root_level;
  for (const ModuleLevel& m : modules) max = std::max(max, m.level);
  return max;
}

void install_state(std::unique_ptr<LoggerState> state) {
  std::lock_guard lock(g_states_mu);
  const LoggerState* fresh = state.get();
  const Level max = fresh ? fresh->max_level() : Level::Off;
  const LoggerState* previous = g_state.exchange(fresh, std::memory_order_acq_rel);
  detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
  if (previous != nullptr) {
    for (auto& kept : g_states) {
      if (kept.get() == previous && kept->file) kept->file->close();
    }
  }
  if (state) g_states.push_back(std::move(state));
}

bool enabled(Level level, std::string_view target) {
  const LoggerState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || level == Level::Off) return false;
  return level <= state->level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const LoggerState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || level == Level::Off) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const Timestamp date = format_timestamp(now);
  if (state->console) state->console->append(level, date.view(), target, message);
  if (state->file) state->file->append(level, date.view(), target, message);
}

namespace detail {

namespace {

// The index of the first control byte (0x00-0x1f, 0x7f) at or after `from`,
// or text.size(). Sixteen bytes at a time where SSE2 is there (every x86-64
// CPU): a byte is below 0x20 when min(byte, 0x1f) equals it.
std::size_t find_control(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, del)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == 0x7f) return i;
  }
  return size;
}

// The buffer behind an appender (a std::back_insert_iterator over fmt's
// buffer, whose `container` member is protected), so that a piece of text is
// appended with one call instead of a character at a time.
static_assert(std::is_base_of_v<std::back_insert_iterator<fmt::appender::container_type>, fmt::appender>);
struct BufferOf : fmt::appender {
  explicit BufferOf(fmt::appender it) : fmt::appender(it) {}
  using fmt::appender::container;
};

}  // namespace

fmt::appender write_escaped(std::string_view text, fmt::format_context& ctx) {
  static constexpr char kHex[] = "0123456789abcdef";
  const fmt::appender out = ctx.out();
  auto& buffer = *BufferOf(out).container;
  std::size_t start = 0;
  for (std::size_t i = find_control(text, 0); i < text.size(); i = find_control(text, start)) {
    buffer.append(text.data() + start, text.data() + i);
    const auto c = static_cast<unsigned char>(text[i]);
    char sequence[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    std::size_t length = 4;
    switch (c) {
      case '\n':
        sequence[1] = 'n', length = 2;
        break;
      case '\r':
        sequence[1] = 'r', length = 2;
        break;
      case '\t':
        sequence[1] = 't', length = 2;
        break;
      default:
        break;
    }
    buffer.append(sequence, sequence + length);
    start = i + 1;
  }
  buffer.append(text.data() + start, text.data() + text.size());
  return out;
}

void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  fmt::basic_memory_buffer<char, 512> message;
  fmt::vformat_to(fmt::appender(message), format, args);
  write(level, target, std::string_view(message.data(), message.size()));
}

}  // namespace detail

bool Limiter::admit(Clock::time_point now, std::uint64_t& left_out) {
  std::lock_guard lock(mutex_);
  if (in_window_ == 0 || now - window_start_ >= kWindow) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= kBurst) {
    ++left_out_;
    return false;
  }
  ++in_window_;
  left_out = std::exchange(left_out_, 0);
  return true;
}

void flush() {
  const LoggerState* state = g_state.load(std::memory_order_acquire);
  if (state != nullptr && state->console) state->console->flush();
  // The file appender writes each record straight to the file: nothing to flush.
}

}  // namespace mox::logs
