/*
 * Simulates the capture data of two units of eight lines each, as audio and state frames in a
 * bounded FIFO. Nothing runs by itself: produce_until() catches up to a given virtual time, asking
 * the clock for the next due frame and building it from the line simulation. Methods that change
 * the timing call it first or rebase the clock, so that frames keep the schedule they were due
 * under. A feed replaces the generated frames with supplied bytes until end_feed(). lookahead()
 * and time_for() run a copy of the clock forward to predict when enough bytes will be there.
 */
#include "stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace board::detail {

namespace {

constexpr sim::Nanos kSecond = 1'000'000'000;

// One round is 126 samples, so at 8000 Hz round 1 ends at 15,750,000 ns. The product needs 128
// bits, as it would pass 64 bits after about 146 million rounds. Rounding up keeps a frame from
// being due before its last sample is in.
sim::Nanos audio_time(std::uint64_t rounds, std::uint32_t rate) {
  // Time from the origin until 'rounds' frames' worth of samples are in, rounded up.
  unsigned __int128 samples = static_cast<unsigned __int128>(rounds) * 126u;
  return static_cast<sim::Nanos>((samples * kSecond + rate - 1) / rate);
}

// Digits 1 to 9 keep their value, while '0' becomes 10.
std::uint8_t digit_code(char c) {
  if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  switch (c) {
    case '0':
      return 10;
    case '#':
      return 11;
    case 'A':
      return 12;
    case 'B':
      return 13;
    case 'C':
      return 14;
    case 'D':
      return 15;
    default:
      return 0;
  }
}

}  // namespace

// ---- line simulation ---------------------------------------------------------------------------

LineSim::LineSim() {
  reset();
}

void LineSim::reset() {
  audio_.fill(LineAudio::Sine);
  for (auto& s : script_) s.clear();
}

void LineSim::script(int line, sim::Nanos at, const LineConditions& conditions) {
  auto& s = script_[line];
  // upper_bound puts a step after those with the same time, so the one scripted last wins in at().
  auto it = std::upper_bound(s.begin(), s.end(), at,
                             [](sim::Nanos t, const auto& step) { return t < step.first; });
  s.insert(it, {at, conditions});
}

// The latest step at or before t applies. With steps at 100 and 200, t = 150 gives the first, t =
// 200 the second, and t = 50 the idle conditions, whose level follows the line's audio setting.
LineConditions LineSim::at(int line, sim::Nanos t) const {
  const auto& s = script_[line];
  auto it = std::upper_bound(s.begin(), s.end(), t,
                             [](sim::Nanos time, const auto& step) { return time < step.first; });
  if (it == s.begin()) {
    LineConditions idle;
    idle.level = audio_[line] == LineAudio::Sine ? kSineLevel : 0;
    return idle;
  }
  return std::prev(it)->second;
}

// ---- stream ------------------------------------------------------------------------------------

CaptureStream::CaptureStream(LineSim& lines) : lines_(lines), fifo_(kFifoChunks) {}

// Finds the earliest frame due without advancing anything; the caller must raise round or
// state_index, or the same frame comes back. The strict comparisons settle ties: the lower unit
// goes first, and within a unit audio goes before state. Returns false, with the outputs unset,
// when no unit is active.
bool CaptureStream::Clock::next(sim::Nanos& time, int& unit, bool& state) const {
  bool found = false;
  for (int u = 0; u < 2; ++u) {
    const Unit& x = units[u];
    if (!x.active) continue;
    sim::Nanos audio = x.origin + audio_time(x.round + 1, x.rate);
    sim::Nanos st = x.origin + (x.state_index + 1) * kStatePeriod;
    if (!found || audio < time) {
      found = true;
      time = audio;
      unit = u;
      state = false;
    }
    if (st < time) {
      time = st;
      unit = u;
      state = true;
    }
  }
  return found;
}

void CaptureStream::set_unit(int unit, bool active, std::uint32_t rate, sim::Nanos now) {
  // Frames due up to now must be made under the old settings before these change.
  produce_until(now);
  Unit& u = clock_.units[unit];
  // An unchanged setting must not restart the unit's schedule, which would delay its next frames.
  if (u.active == active && u.rate == rate) return;
  u.active = active;
  u.rate = rate;
  u.origin = now;
  u.round = 0;
  u.state_index = 0;
}

void CaptureStream::start(sim::Nanos now) {
  running_ = true;
  head_ = count_ = head_offset_ = available_ = 0;
  rebase(now);
}

void CaptureStream::stop() {
  running_ = false;
}

void CaptureStream::pause(sim::Nanos now) {
  // Must come before paused_ is set, because produce_until() does nothing while paused.
  produce_until(now);
  paused_ = true;
}

void CaptureStream::resume(sim::Nanos now) {
  if (!paused_) return;
  paused_ = false;
  // Restarting the schedule here means the paused time yields no generated frames.
  rebase(now);
}

// Due times are counted from origin, so the counters restart with it. The sample position is kept,
// and the tone goes on without a jump in phase.
void CaptureStream::rebase(sim::Nanos now) {
  for (Unit& u : clock_.units) {
    u.origin = now;
    u.round = 0;
    u.state_index = 0;
  }
}

// Each active unit adds eight audio frames per round and one state frame per state period. The
// result is never 0, which feed() needs because it divides by it.
double CaptureStream::byte_rate() const {
  double rate = 0;
  for (const Unit& u : clock_.units) {
    if (!u.active) continue;
    rate += 8.0 * kFrameSize * u.rate / kSamplesPerFrame;
    rate += static_cast<double>(kFrameSize) * kSecond / kStatePeriod;
  }
  if (rate == 0) {
    // Nothing runs: a feed still moves, at the rate of one unit at 8 kHz.
    rate = 8.0 * kFrameSize * 8000 / kSamplesPerFrame +
           static_cast<double>(kFrameSize) * kSecond / kStatePeriod;
  }
  return rate;
}

// Returns a slot that still holds its previous contents. The caller must fill in every field and
// then add the chunk's size to available_.
Chunk& CaptureStream::push_chunk() {
  if (count_ == kFifoChunks) {
    // FIFO full: the oldest frame is lost.
    available_ -= fifo_[head_].size - head_offset_;
    head_ = (head_ + 1) % kFifoChunks;
    head_offset_ = 0;
    --count_;
    ++dropped_;
  }
  Chunk& c = fifo_[(head_ + count_) % kFifoChunks];
  ++count_;
  return c;
}

// Builds the line's table on first use and again when the rate changes. A 1000 Hz tone at 8000 Hz,
// for example, has gcd 1000 and so a period of 8 samples, stored as 16 bytes, low byte first.
const CaptureStream::Tone& CaptureStream::tone(int line, std::uint32_t rate) {
  Tone& t = tones_[line];
  if (t.rate != rate) {
    // An integral tone repeats after rate / gcd(f, rate) samples: one period is the table.
    int f = LineSim::tone_hz(line);
    std::uint32_t period = rate / std::gcd(static_cast<std::uint32_t>(f), rate);
    t.bytes.resize(2 * period);
    for (std::uint32_t s = 0; s < period; ++s) {
      double v = LineSim::kAmplitude * std::sin(2.0 * M_PI * f * s / rate);
      auto x = static_cast<std::int16_t>(std::lround(v));
      t.bytes[2 * s] = static_cast<std::uint8_t>(x);
      t.bytes[2 * s + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(x) >> 8);
    }
    t.rate = rate;
  }
  return t;
}

void CaptureStream::make_audio(int unit, sim::Nanos time) {
  Unit& u = clock_.units[unit];
  for (int k = 0; k < 8; ++k) {
    int line = unit * 8 + k;
    Chunk& c = push_chunk();
    c.size = kFrameSize;
    c.type = static_cast<std::uint8_t>(line);
    // Numbers are given as chunks are made, so a chunk dropped from a full FIFO leaves a gap in
    // the sequence.
    c.sequence = sequence_++;
    c.produced = time;
    c.data[0] = 0x55;
    c.data[1] = static_cast<std::uint8_t>(line);
    // The unused bytes carry a per-line frame counter, for loss checks by eye.
    c.data[2] = static_cast<std::uint8_t>(line_frames_[line]);
    c.data[3] = static_cast<std::uint8_t>(line_frames_[line] >> 8);
    ++line_frames_[line];
    std::uint8_t* out = c.data + 4;
    if (lines_.audio(line) == LineAudio::Silence) {
      std::memset(out, 0, 252);
    } else {
      const Tone& t = tone(line, u.rate);
      std::size_t period = t.bytes.size();
      // period is in bytes and sample in samples. With a 16-byte table and sample 126, 126 % 8 = 6
      // gives byte 12: the first copy takes 4 bytes, and later ones start at 0.
      std::size_t pos = (2 * (u.sample % (period / 2)));
      std::size_t filled = 0;
      while (filled < 252) {
        std::size_t n = std::min(252 - filled, period - pos);
        std::memcpy(out + filled, t.bytes.data() + pos, n);
        filled += n;
        pos = 0;
      }
    }
    available_ += kFrameSize;
  }
  // Moved on only after all eight lines are done, so they share the same sample position.
  u.sample += kSamplesPerFrame;
  ++u.round;
}

void CaptureStream::make_state(int unit, sim::Nanos time) {
  Unit& u = clock_.units[unit];
  Chunk& c = push_chunk();
  c.size = kFrameSize;
  c.type = static_cast<std::uint8_t>(0x80 + unit);
  c.sequence = sequence_++;
  c.produced = time;
  // Clears what the reused slot held; the digit codes below are ORed in and need zero bytes.
  std::memset(c.data, 0, kFrameSize);
  c.data[0] = 0x55;
  c.data[1] = c.type;
  c.data[2] = static_cast<std::uint8_t>(state_frames_[unit]);
  c.data[3] = static_cast<std::uint8_t>(state_frames_[unit] >> 8);
  ++state_frames_[unit];
  for (int k = 0; k < 8; ++k) {
    std::uint8_t* r = c.data + 4 + 28 * k;
    // Conditions are taken at the frame's due time, so a late catch-up still shows each scripted
    // step in the right frame.
    LineConditions now = lines_.at(unit * 8 + k, time);
    r[0] = static_cast<std::uint8_t>(0x80 + k);
    r[1] = 0x1A;
    r[3] = now.state0;
    r[4] = now.state1;
    r[5] = static_cast<std::uint8_t>(now.state2);
    r[8] = static_cast<std::uint8_t>(now.level);
    r[9] = static_cast<std::uint8_t>(now.level >> 8);
    // 32 digits fill bytes 12 to 27, the end of the 28-byte record; further digits are cut off.
    std::size_t digits = std::min<std::size_t>(now.digits.size(), 32);
    r[11] = static_cast<std::uint8_t>(digits);
    for (std::size_t d = 0; d < digits; ++d) {
      std::uint8_t code = digit_code(now.digits[d]);
      // Two digits share a byte, the first in the low half: "12" is stored as 0x21.
      r[12 + d / 2] |= (d % 2 == 0) ? code : static_cast<std::uint8_t>(code << 4);
    }
  }
  available_ += kFrameSize;
  ++u.state_index;
}

void CaptureStream::produce_until(sim::Nanos t) {
  if (!running_ || paused_) return;
  if (feeding_) {
    while (!feed_.empty() && feed_.front().time <= t) {
      FeedChunk& f = feed_.front();
      Chunk& c = push_chunk();
      c.size = static_cast<std::uint16_t>(f.bytes.size());
      std::memcpy(c.data, f.bytes.data(), f.bytes.size());
      c.type = 0xFF;
      c.sequence = sequence_++;
      c.produced = f.time;
      available_ += c.size;
      feed_.pop_front();
    }
    // The unit clocks stand still during a feed, which is why end_feed() rebases them.
    return;
  }
  sim::Nanos time;
  int unit;
  bool state;
  while (clock_.next(time, unit, state) && time <= t) {
    if (state) {
      make_state(unit, time);
    } else {
      make_audio(unit, time);
    }
  }
}

CaptureStream::Lookahead CaptureStream::lookahead() const {
  Lookahead look;
  look.clock = clock_;
  look.have = available_;
  return look;
}

// Returns 0 when the bytes are already there and kNever when they cannot come as things stand.
// Progress is kept in look, so a series of calls with rising byte counts walks the schedule once.
// Take a new Lookahead after the stream has changed.
sim::Nanos CaptureStream::time_for(Lookahead& look, std::uint64_t bytes) const {
  if (bytes <= available_) return 0;
  if (!running_ || paused_) return sim::kNever;
  if (bytes <= look.have) return look.last;
  if (feeding_) {
    while (look.feed_index < feed_.size()) {
      const FeedChunk& f = feed_[look.feed_index++];
      look.have += f.bytes.size();
      look.last = f.time;
      if (look.have >= bytes) return look.last;
    }
    return sim::kNever;
  }
  sim::Nanos time;
  int unit;
  bool state;
  while (look.clock.next(time, unit, state)) {
    Unit& u = look.clock.units[unit];
    if (state) {
      look.have += kFrameSize;
      ++u.state_index;
    } else {
      look.have += 8 * kFrameSize;
      ++u.round;
    }
    look.last = time;
    if (look.have >= bytes) return time;
  }
  return sim::kNever;
}

void CaptureStream::feed(std::span<const std::uint8_t> bytes, sim::Nanos now) {
  if (!feeding_) {
    produce_until(now);
    feeding_ = true;
    feed_next_ = now;
  }
  // After a gap the pacing restarts at now; otherwise new bytes would get due times in the past
  // and arrive in a burst.
  if (feed_.empty() && feed_next_ < now) feed_next_ = now;
  const double rate = byte_rate();
  for (std::size_t i = 0; i < bytes.size(); i += kFrameSize) {
    std::size_t n = std::min<std::size_t>(kFrameSize, bytes.size() - i);
    // Each piece is due once its last byte would have arrived, so a short final piece takes
    // proportionally less time.
    feed_next_ += static_cast<sim::Nanos>(static_cast<double>(n) * kSecond / rate);
    feed_.push_back(
        {std::vector<std::uint8_t>(bytes.begin() + i, bytes.begin() + i + n), feed_next_});
  }
}

void CaptureStream::end_feed(sim::Nanos now) {
  // Feed chunks already due still reach the FIFO if the stream is running and not paused; the rest
  // are discarded below.
  produce_until(now);
  feeding_ = false;
  feed_.clear();
  rebase(now);
}

}  // namespace board::detail
