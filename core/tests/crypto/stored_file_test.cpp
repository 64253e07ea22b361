// "identity.json" and "session.json" are read only when they are regular files of a bounded
// size: a link (to /dev/zero, say), a named pipe or a huge file in their place would make the
// start grow without end or hang before anything else runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "crypto/session_store.hpp"
#include "crypto_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quil::crypto;
namespace fs = std::filesystem;

constexpr std::size_t kLimit = 1048576;

std::string identity_text() {
  const std::string sign = base64url_encode(std::vector<std::uint8_t>(32, 7));
  const std::string enc = base64url_encode(std::vector<std::uint8_t>(32, 9));
  return "{\"version\": 1, \"signSecret\": \"" + sign + "\", \"encSecret\": \"" + enc + "\"}";
}

std::string session_text() {
  quil::Session s;
  s.server_url = "https://quil.example";
  s.user_id = "u";
  s.device_id = "d";
  s.access_token = "a";
  s.refresh_token = "r";
  s.access_expires_at = 1900000000;
  return *quil::write_session_file(s);
}

// Plain JSON text followed by white space up to exactly `size` bytes: still one valid file.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

class DataFiles : public quil::test::ProtectedStorageTest {
 protected:
  struct File {
    const char* name;
    std::string content;
    std::function<quil::Status(const fs::path&)> load;
  };
  std::vector<File> files() {
    return {
        {"identity.json", identity_text(),
         [](const fs::path& p) -> quil::Status {
           auto r = load_or_create_identity(p);
           if (!r.ok()) return std::move(r).error();
           return quil::ok_status();
         }},
        {"session.json", session_text(),
         [](const fs::path& p) -> quil::Status {
           auto r = load_session(p);
           if (!r.ok()) return std::move(r).error();
           if (!r->has_value()) return quil::CoreError::protocol("no session loaded");
           return quil::ok_status();
         }},
    };
  }

  // Loads with a time limit: a load that blocks (on a pipe with no writer) is let go by
  // opening the pipe's other end, and reported as a failure of the test.
  quil::Status load_within(const File& f, const fs::path& p, bool is_fifo) {
    auto loading = std::async(std::launch::async, [&] { return f.load(p); });
    if (loading.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << f.name << ": the load blocked";
      if (is_fifo) {
        int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
    }
    return loading.get();
  }
};

TEST_F(DataFiles, OnlyARegularFileOfAtMostOneMiBIsRead) {
  enum class Shape { AtTheLimit, OverTheLimit, LinkToAGoodFile, LinkToDevZero, Fifo };
  struct Case {
    Shape shape;
    const char* what;
    bool loads;
  } cases[] = {
      {Shape::AtTheLimit, "1 MiB exactly", true},
      {Shape::OverTheLimit, "one byte over 1 MiB", false},
      {Shape::LinkToAGoodFile, "a link to a good file", false},
      {Shape::LinkToDevZero, "a link to /dev/zero", false},
      {Shape::Fifo, "a named pipe", false},
  };
  for (const auto& f : files()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ": " + c.what);
      const fs::path folder = dir_ / ("case-" + std::to_string(static_cast<int>(c.shape))) / f.name;
      fs::create_directories(folder);
      const fs::path p = folder / f.name;
      switch (c.shape) {
        case Shape::AtTheLimit: dir_.write(fs::relative(p, dir_.path()).string(), padded(f.content, kLimit)); break;
        case Shape::OverTheLimit:
          dir_.write(fs::relative(p, dir_.path()).string(), padded(f.content, kLimit + 1));
          break;
        case Shape::LinkToAGoodFile: {
          const fs::path good = dir_.write(fs::relative(folder / "good.json", dir_.path()).string(), f.content);
          fs::permissions(good, fs::perms(0600));
          fs::create_symlink(good, p);
          break;
        }
        case Shape::LinkToDevZero: fs::create_symlink("/dev/zero", p); break;
        case Shape::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
      }
      const auto before = fs::symlink_status(p).type();
      quil::Status loaded = load_within(f, p, c.shape == Shape::Fifo);
      if (c.loads) {
        EXPECT_TRUE(loaded.ok()) << loaded.error().display();
        continue;
      }
      EXPECT_FALSE(loaded.ok());
      if (loaded.ok()) continue;
      // The errors of a file that cannot be read: Io, and nothing is made in its place.
      EXPECT_EQ(loaded.error().kind(), quil::ErrorKind::Io) << loaded.error().display();
      EXPECT_EQ(fs::symlink_status(p).type(), before);
    }
  }
}

}  // namespace
