/*
 * Packs a program start into one byte string and rebuilds it from pieces cut anywhere. The reader
 * is a state machine going from the magic to the count, then alternating between length and text
 * until no text is left. Partial words and texts are kept in members between calls to feed, and
 * once it is Done or Refused further bytes are not taken.
 */
#include "shell/instance_message.hpp"

#include <algorithm>
#include <cstring>

namespace quil::desktop::shell {

namespace {

constexpr char kMagic[5] = {'Q', 'U', 'I', 'L', '1'};

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Each byte is widened to unsigned before its shift, so a high top byte cannot land in a sign bit.
std::uint32_t get_u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

}  // namespace

// Arguments "q" and "-h" with directory "/" give 5 + 4 + 5 + 6 + 5 = 25 bytes; the count says 2,
// though three texts follow.
std::string encode_start(const std::vector<std::string>& args, const std::string& cwd) {
  std::string msg(kMagic, sizeof kMagic);
  put_u32(msg, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    put_u32(msg, static_cast<std::uint32_t>(a.size()));
    msg += a;
  }
  put_u32(msg, static_cast<std::uint32_t>(cwd.size()));
  msg += cwd;
  return msg;
}

// The pointer is kept, not the text, so pass a string literal.
void StartReader::refuse(const char* why) {
  state_ = State::Refused;
  refusal_ = why;
  texts_.clear();
}

bool StartReader::count_bytes(std::uint64_t n) {
  // used_ never passes max_, so what is left cannot wrap; n is compared, never added first.
  if (n > max_ - used_) {
    refuse("second start message too large");
    return false;
  }
  used_ += n;
  return true;
}

std::size_t StartReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (state_ == State::More && taken < bytes.size()) {
    if (step_ == Step::Text) {
      // These bytes were already counted with their length word, so the limit is not touched here.
      const std::size_t n = std::min<std::size_t>(text_left_, bytes.size() - taken);
      texts_.back().append(bytes.data() + taken, n);
      taken += n;
      text_left_ -= static_cast<std::uint32_t>(n);
      if (text_left_ == 0) {
        step_ = Step::Length;
        if (--texts_left_ == 0) state_ = State::Done;
      }
      continue;
    }
    const std::size_t word = step_ == Step::Magic ? sizeof kMagic : 4;
    // A word may be split over several calls; word_have_ remembers how much of it has arrived.
    word_[word_have_++] = static_cast<unsigned char>(bytes[taken++]);
    if (word_have_ < word) continue;
    word_have_ = 0;
    switch (step_) {
      case Step::Magic:
        if (std::memcmp(word_, kMagic, sizeof kMagic) != 0) {
          refuse("not a second start message");
          break;
        }
        if (count_bytes(sizeof kMagic)) step_ = Step::Count;
        break;
      case Step::Count: {
        if (!count_bytes(4)) break;
        // The extra one is the working directory; 64 bits keep the largest count from wrapping to
        // zero.
        texts_left_ = std::uint64_t(get_u32(word_)) + 1;
        // Each text brings at least its length word: a count the limit cannot hold is
        // refused now rather than after reading up to the limit.
        if (texts_left_ * 4 > max_ - used_) {
          refuse("second start message too large");
          break;
        }
        step_ = Step::Length;
        break;
      }
      case Step::Length: {
        const std::uint32_t len = get_u32(word_);
        if (!count_bytes(std::uint64_t(4) + len)) break;
        texts_.emplace_back();
        // An empty text finishes here: the Text step needs another input byte to run, so an empty
        // last text would leave the reader in More.
        if (len == 0) {
          if (--texts_left_ == 0) state_ = State::Done;
        } else {
          text_left_ = len;
          step_ = Step::Text;
        }
        break;
      }
      case Step::Text:
        break;
    }
  }
  return taken;
}

// The directory came last, so it is taken off the end first. A second call gives an empty start.
ForwardedStart StartReader::take() {
  ForwardedStart out;
  if (state_ != State::Done || texts_.empty()) return out;
  out.cwd = std::move(texts_.back());
  texts_.pop_back();
  out.args = std::move(texts_);
  texts_.clear();
  return out;
}

}  // namespace quil::desktop::shell
