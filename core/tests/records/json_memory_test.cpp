// The JSON reader's memory against its input: every byte the heap holds during a parse is
// counted (this binary replaces the global allocation functions), and the peak stays within
// the reader's stated bound, whatever the text's shape; a text whose tree would need more is
// refused with a Json error before that memory is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "records/json.hpp"
#include "records/transfer.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = 16;  // keeps the block's size; keeps malloc's alignment

void* counted_new(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace quil::json {
namespace {

struct Measured {
  bool ok = false;
  std::string message;
  std::size_t peak = 0;  // bytes held at the worst moment of the parse, beyond those before it
};

Measured measure(const std::string& text) {
  Measured m;
  const std::size_t before = g_live.load();
  g_peak.store(before);
  {
    auto r = parse(text);
    m.peak = g_peak.load() - before;
    m.ok = r.ok();
    if (!r.ok()) m.message = message_of(r.error());
  }
  return m;
}

std::size_t bound(std::size_t text) {
  // The tree's bound, and the text's length again for the library's lexer buffer (a token
  // is never longer than the text).
  return kTreeAllowance + kTreeBytesPerTextByte * text + text + 4096;
}

std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
  std::string s(open);
  s.reserve(bytes + 64);
  while (s.size() < bytes) {
    if (s.size() > open.size()) s += ',';
    s += item;
  }
  s += close;
  return s;
}

TEST(JsonMemory, ValuesWithoutTextOrChildrenAreSmall) { EXPECT_LE(sizeof(Value), 24u); }

// Dense shapes: what each costs stays within the bound, parsed or refused.
TEST(JsonMemory, EveryShapeStaysWithinItsBound) {
  const std::size_t size = 8u << 20;
  const struct {
    const char* name;
    std::string text;
  } shapes[] = {
      {"zeros", repeated("[", "0", "]", size)},
      {"empty arrays", repeated("[", "[]", "]", size)},
      {"empty objects", repeated("[", "{}", "]", size)},
      {"one-item arrays", repeated("[", "[0]", "]", size)},
      {"empty strings", repeated("[", "\"\"", "]", size)},
      {"17-byte strings", repeated("[", "\"abcdefghijklmnopq\"", "]", size)},
      {"members", repeated("{", "\"k\":0", "}", size)},
      {"floats", repeated("[", "1.5", "]", size)},
      {"nested", repeated("[", "[[[[[[[[0]]]]]]]]", "]", size)},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    const Measured m = measure(s.text);
    EXPECT_LE(m.peak, bound(s.text.size())) << m.peak / s.text.size() << " bytes per byte of text";
    if (!m.ok) {
      EXPECT_EQ(m.message.rfind("JSON text too dense: its tree would take more than ", 0), 0u) << m.message;
    }
  }
}

// The flood of the fault report: 48 MiB of [0,0,...] took 3.4 GiB; now it is refused within
// its bound.
TEST(JsonMemory, ALongRunOfZerosIsRefusedWithinItsBound) {
  const std::string text = repeated("[", "0", "]", 48u << 20);
  const Measured m = measure(text);
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.message, "JSON text too dense: its tree would take more than " +
                           std::to_string(kTreeAllowance + kTreeBytesPerTextByte * text.size()) + " bytes");
  EXPECT_LE(m.peak, bound(text.size()));
}

// What the server really sends, in the largest amounts it sends it, always reads.
TEST(JsonMemory, ALargeTransferListReads) {
  std::string text = R"({"transfers":[)";
  for (int i = 0; i < 8000; ++i) {
    if (i) text += ',';
    const std::string id = "0f7e1d2c-3b4a-4c5d-8e9f-" + std::to_string(100000000000 + i);
    text += R"({"id":")" + id + R"(","batchId":null,"fromDeviceId":"a1b2c3d4-0000-4000-8000-000000000001",)"
            R"("toDeviceId":"a1b2c3d4-0000-4000-8000-000000000002","mode":"relay","state":"uploaded",)"
            R"("size":123456,"encryptedMeta":")" + std::string(200, 'M') +
            R"(","blobSize":123600,"createdAt":"2026-12-31T05:00:00Z","updatedAt":"2026-12-31T05:00:01Z",)"
            R"("expiresAt":"2027-01-07T05:00:00Z"})";
  }
  text += "]}";
  const Measured m = measure(text);
  ASSERT_TRUE(m.ok) << m.message;
  EXPECT_LE(m.peak, bound(text.size()));
  auto list = read_transfers(text);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->transfers.size(), 8000u);
}

}  // namespace
}  // namespace quil::json
