// The message a second start hands to the running copy, and its reader.
//
// Contract
// - Wire form: "QUIL1", u32 count, then count+1 texts (the arguments, program path first,
//   then the working directory), each a u32 length and its bytes, little-endian.
// - encode_start(args, cwd) gives that form.
// - StartReader takes the bytes of one connection in pieces of any size (feed) and ends in
//   Done (take() gives the start) or Refused (wrong magic, or a message whose size, counted
//   from its first byte, would pass `max_message`). Every length is checked against what is
//   left of the limit before it is counted or any room is made for its text, so no length
//   can make the reader hold more than `max_message` bytes of text (each text's room grows
//   only as its bytes arrive). Bytes after a whole message are left unread (feed answers how
//   many it took). Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quil::desktop::shell {

struct ForwardedStart {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

std::string encode_start(const std::vector<std::string>& args, const std::string& cwd);

class StartReader {
 public:
  enum class State { More, Done, Refused };

  explicit StartReader(std::size_t max_message) : max_(max_message) {}

  // Reads from `bytes`; answers how many of them were taken (all of them while More).
  std::size_t feed(std::string_view bytes);
  State state() const { return state_; }
  // Why the message was refused (Refused only).
  const char* refusal() const { return refusal_; }
  // The start read (Done only); leaves the reader empty.
  ForwardedStart take();

 private:
  enum class Step { Magic, Count, Length, Text };
  void refuse(const char* why);
  // Counts n more bytes of the message; false (and Refused) when they would pass the limit.
  bool count_bytes(std::uint64_t n);

  std::size_t max_;
  std::uint64_t used_ = 0;  // bytes of the message so far, counted before they are taken
  State state_ = State::More;
  Step step_ = Step::Magic;
  const char* refusal_ = "";
  unsigned char word_[5] = {};
  std::size_t word_have_ = 0;
  std::uint64_t texts_left_ = 0;  // texts still to come, the working directory included
  std::uint32_t text_left_ = 0;
  std::vector<std::string> texts_;
};

}  // namespace quil::desktop::shell
