#include "update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "https_server.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "update/check.hpp"
#include "update_fixture.hpp"

namespace quil::desktop::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quil::desktop::test::HttpsServer;
using quil::desktop::test::make_signing_key;
using quil::desktop::test::make_unwritable;
using quil::desktop::test::make_writable;
using quil::desktop::test::names_in;
using quil::desktop::test::RecordingAppControl;
using quil::desktop::test::RecordingEmitter;
using quil::desktop::test::Route;
using quil::desktop::test::run_to_end;
using quil::desktop::test::sign_file;
using quil::desktop::test::SigningKey;
using quil::desktop::test::wait_for_record;
using quil::desktop::test::write_stand_in;

// A stand-in program installed in its own folder, and a signed new release of it.
struct Installation {
  // Declared first because the key and the paths below are made from it, and so destroyed last,
  // after the members that use the folder.
  quil::test::TempDir tmp;
  HttpsServer server;
  asio::io_context io;
  SigningKey key = make_signing_key(tmp.path(), "release");
  fs::path folder = tmp / "opt/Quill barrow";
  fs::path executable = folder / "quillbarrow";
  fs::path old_record = tmp / "old-record";
  // Appears when the new program has run, so its presence or absence tells whether the restart
  // took place.
  fs::path new_record = tmp / "new-record";
  std::string old_bytes, new_bytes;
  fs::path release_file = tmp / "release/quillbarrow";
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<RecordingAppControl> control = std::make_shared<RecordingAppControl>();
  std::vector<std::string> order;  // what happened, in order
  AppHandle app;
  Update update;

  // The release is padded and read back before it is signed, so new_bytes and the signature
  // describe the same content. A test that rewrites release_file has to renew both.
  Installation() {
    write_stand_in(executable, old_record);
    ::chmod(executable.c_str(), 0751);
    old_bytes = quil::test::read_file(executable);
    write_stand_in(release_file, new_record);
    // Large enough to arrive in several pieces.
    std::ofstream(release_file, std::ios::app) << "# " << std::string(300000, 'x') << "\n";
    new_bytes = quil::test::read_file(release_file);

    UpdaterSettings s;
    s.endpoint = server.url("/download/linux/latest.json");
    s.pubkey = key.setting;
    s.current_version = "0.3.0";
    s.http.extra_root_certificates = {server.ca_pem()};
    // Ends the stalled download after about 400 ms. The trickling case stays under it with pauses
    // of 200 ms.
    s.http.read_timeout = std::chrono::milliseconds(400);
    s.executable = executable;
    // With no arguments, the record of the new program should hold its own path and nothing else.
    s.restart_arguments = {};
    // Notes whether the new program had already run when the instance was let go. A plain
    // "released" is the right order: the new copy must find the lock free. The lambda keeps this,
    // so an Installation must stay where it was built.
    s.release_instance = [this] {
      order.push_back(fs::exists(new_record) ? "released after start" : "released");
    };
    app.pending_update = std::make_shared<PendingUpdate>(std::move(s));
    app.executor = io.get_executor();
    app.events = events;
    app.control = control;
    update = Update{"0.4.0", std::nullopt, std::nullopt, server.url("/dl/quillbarrow"),
                    sign_file(key, release_file)};
  }
  // Stores the update at the moment of the call, so changes a test makes to its url or signature
  // beforehand take effect.
  Outcome<void> install() {
    app.pending_update->store(update);
    return run_to_end(io, install_update(app));
  }
  // What a killed download leaves (its temporary file, and one that is a link), beside files
  // of the user's that look alike.
  void leave_stale_downloads() {
    quil::test::TempDir& t = tmp;
    t.write("opt/Quill barrow/.quillbarrow.update-a1B2c3", "part of an old download");
    // The target of the link is never created, so the clean-up has to deal with the link itself
    // and not with what it points to.
    fs::create_symlink(tmp / "elsewhere", folder / ".quillbarrow.update-Zz9yY8");
    // The names from here on must survive: one has no leading dot, one no dash and suffix, one
    // belongs to another program, and the last is a folder.
    t.write("opt/Quill barrow/quillbarrow.update-x", "user");
    t.write("opt/Quill barrow/.quillbarrow.update", "user");
    t.write("opt/Quill barrow/.other.update-abcdef", "user");
    fs::create_directories(folder / ".quillbarrow.update-folder");
    user_files = {"quillbarrow.update-x", ".quillbarrow.update", ".other.update-abcdef", ".quillbarrow.update-folder"};
  }
  std::set<std::string> user_files;
  // user_files is empty unless leave_stale_downloads() ran, and then only the program itself is
  // expected.
  std::set<std::string> expected_names() const {
    std::set<std::string> names = user_files;
    names.insert("quillbarrow");
    return names;
  }
  // Holds after a refusal: the bytes are the old ones, nothing was started, no exit was asked for
  // and the instance was not let go.
  void expect_untouched() {
    EXPECT_EQ(quil::test::read_file(executable), old_bytes);
    EXPECT_EQ(names_in(folder), expected_names());  // no download left, the user's files kept
    EXPECT_FALSE(fs::exists(new_record));
    EXPECT_TRUE(control->exit_codes().empty());
    EXPECT_TRUE(order.empty());
    // The update is kept for another try.
    EXPECT_EQ(app.pending_update->held(), update);
  }
};

// Runs twice, because the length of the download is known in one round and unknown in the other,
// which changes the progress reported.
TEST(UpdateInstall, AGoodReleaseReplacesTheProgramWhichIsStartedAndThisOneExits) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "Content-Length");
    Installation in;
    in.leave_stale_downloads();
    in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream",
                                           chunked ? std::size_t(65536) : std::size_t(0)});
    auto r = in.install();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(quil::test::read_file(in.executable), in.new_bytes);
    struct stat st {};
    ASSERT_EQ(::stat(in.executable.c_str(), &st), 0);
    // 0751 is the mode the fixture gave the old program, so the new file must take over the mode
    // of the one it replaces.
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    // One release, made before the new program had left its record.
    EXPECT_EQ(in.order, (std::vector<std::string>{"released"}));
    // The new program runs with the plain command line of a start.
    EXPECT_EQ(wait_for_record(in.new_record), (std::vector<std::string>{in.executable.string()}));
    EXPECT_FALSE(fs::exists(in.old_record));
    EXPECT_EQ(in.control->exit_codes(), (std::vector<int>{0}));
    // A successful install uses the update up, while a refusal keeps it.
    EXPECT_FALSE(in.app.pending_update->held());
    EXPECT_EQ(names_in(in.folder), in.expected_names());

    const auto requests = in.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("accept"), "application/octet-stream");
    auto progress = in.events->payloads("update-progress");
    // At least two reports show that progress is sent along the way and not just at the end, which
    // is why the release is padded to over 300000 bytes.
    ASSERT_GE(progress.size(), 2u);
    const std::string total = chunked ? "null" : std::to_string(in.new_bytes.size());
    // The payload is a pair of bytes received and total. A body of 5 bytes would end with [5,5],
    // or with [5,null] when no length was announced.
    EXPECT_EQ(progress.back(), "[" + std::to_string(in.new_bytes.size()) + "," + total + "]");
    for (const auto& p : progress) EXPECT_NE(p.find("," + total + "]"), std::string::npos) << p;
  }
}

TEST(UpdateInstall, RefusalsLeaveTheProgramAsItWasAndKeepTheUpdate) {
  struct Case {
    const char* what;
    // Runs on a finished Installation, before install() stores the update, so it may change the
    // update, the settings or the folder.
    std::function<void(Installation&)> arrange;
    std::string error;  // a fragment
    // Whether a request reaches the server. False means the refusal comes before the download
    // starts.
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"404", [](Installation& in) { in.server.set("/dl/quillbarrow", Route{404, "", "text/plain"}); },
       "Download request failed with status: 404 Not Found", true},
      {"503", [](Installation& in) { in.server.set("/dl/quillbarrow", Route{503, "busy", "text/plain"}); },
       "Download request failed with status: 503 Service Unavailable", true},
      {"a tampered byte",
       [](Installation& in) {
         std::string bytes = in.new_bytes;
         // Flips one bit and keeps the length, turning an x (0x78) into an X (0x58) for instance,
         // so only the signature can reveal the change.
         bytes[bytes.size() / 2] ^= 0x20;
         in.server.set("/dl/quillbarrow", Route{200, bytes, "application/octet-stream"});
       },
       "does not match", true},
      {"a wrong key id",
       [](Installation& in) {
         // A well-formed signature over the right file, made with a key the settings do not know.
         auto other = make_signing_key(in.tmp.path(), "other");
         in.update.signature = sign_file(other, in.release_file);
         in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream"});
       },
       "another key", true},
      {"a signature that cannot be read, before anything is downloaded",
       [](Installation& in) {
         in.update.signature = "pas une signature";
         // A good download is on offer, so the absence of a request shows that the signature is
         // read first.
         in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream"});
       },
       "could not be read", false},
      {"a stalled download",
       [](Installation& in) { in.server.set("/dl/quillbarrow", Route{200, "", "", 0, true}); }, "HTTP error",
       true},
      {"an announced length above the limit, before a byte is written",
       [](Installation& in) {
         // Below the 300000 bytes of padding, so the Content-Length alone is enough to refuse.
         in.app.pending_update->settings.max_download = 100000;
         in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream"});
       },
       "larger than the most a download may bring (100000 bytes)", true},
      {"no length announced and more than the limit",
       [](Installation& in) {
         in.app.pending_update->settings.max_download = 100000;
         // With nothing announced, the limit has to be noticed while receiving: six pieces of
         // 16384 make 98304 bytes, and the seventh passes 100000.
         in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream", 16384});
       },
       "larger than the most a download may bring (100000 bytes)", true},
      {"a body that trickles past the overall deadline",
       [](Installation& in) {
         // Each piece comes well within the read limit; the whole would take 3 s.
         in.app.pending_update->settings.download_deadline = std::chrono::milliseconds(800);
         // Over 300000 bytes in pieces of 20000 makes at least 16 pieces with 15 pauses of 200 ms.
         // The deadline of 800 ms falls after about four of them, and the message shows it in
         // whole seconds, hence 0 s.
         in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream", 20000, false, {},
                                                std::chrono::milliseconds(200)});
       },
       "the download of the update took longer than 0 s", true},
      {"a redirect to plain http",
       [](Installation& in) {
         // The redirect itself counts as the one request; its plain http target must not be
         // contacted.
         in.server.set("/dl/quillbarrow",
                       Route{302, "", "text/plain", 0, false, {{"Location", "http://127.0.0.1:9/dl/quillbarrow"}}});
       },
       "not https: http://127.0.0.1:9/dl/quillbarrow", true},
      {"a folder that is not writable",
       [](Installation& in) {
         in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream"});
         // The missing write access has to be found before the download, so the server sees no
         // request although the route is good.
         make_unwritable(in.folder);
       },
       "Impossible d'installer la mise à jour : le dossier du programme n'est pas accessible en écriture.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation in;
    in.leave_stale_downloads();
    c.arrange(in);
    // A folder that refuses changes keeps the leftovers too.
    if (!c.downloads && c.error.find("accessible en écriture") != std::string::npos)
      in.user_files.insert({".quillbarrow.update-a1B2c3", ".quillbarrow.update-Zz9yY8"});
    auto r = in.install();
    // Done before the assertions, since a failed ASSERT leaves the test at once and the temporary
    // folder must still be removable.
    make_writable(in.folder);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    in.expect_untouched();
    EXPECT_EQ(in.server.requests().size(), c.downloads ? 1u : 0u);
  }
}

// Two redirects in a row, one by path from the origin and one by bare name, lead to the release in
// three requests.
TEST(UpdateInstall, ARedirectedDownloadIsFollowedWithTheSameHeaders) {
  Installation in;
  in.update.url = in.server.url("/releases/latest");
  in.server.set("/releases/latest", Route{302, "", "text/plain", 0, false, {{"Location", "/mirror/a/quillbarrow"}}});
  // The relative form names a file beside the one that answered.
  in.server.set("/mirror/a/quillbarrow", Route{307, "", "text/plain", 0, false, {{"Location", "final"}}});
  // "final" replaces the last part of /mirror/a/quillbarrow, which gives /mirror/a/final.
  in.server.set("/mirror/a/final", Route{200, in.new_bytes, "application/octet-stream"});
  auto r = in.install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(quil::test::read_file(in.executable), in.new_bytes);
  const auto requests = in.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/mirror/a/final");
  for (const auto& q : requests) EXPECT_EQ(q.headers.at("accept"), "application/octet-stream");
  EXPECT_EQ(in.control->exit_codes(), (std::vector<int>{0}));
}

TEST(UpdateInstall, ARelaunchThatFailsStillEndsThisCopyWhichNoLongerHoldsTheLock) {
  Installation in;
  // The fixture sets no notifier, and this test needs one to see the message shown to the user.
  in.app.notifier = std::make_shared<quil::desktop::test::RecordingNotifier>();
  auto notifier = std::static_pointer_cast<quil::desktop::test::RecordingNotifier>(in.app.notifier);
  // A signed release that the system cannot start: its interpreter does not exist.
  {
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // it is read back below.
    std::ofstream(in.release_file, std::ios::trunc) << "#!/nonexistent/quil-interpreter\n# " << std::string(1000, 'x') << "\n";
  }
  in.new_bytes = quil::test::read_file(in.release_file);
  // The file has changed, so it is signed again; with the earlier signature the install would be
  // refused before reaching the relaunch.
  in.update.signature = sign_file(in.key, in.release_file);
  in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream"});
  auto r = in.install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("n'a pas pu être relancé"), std::string::npos) << r.error();
  // The new program is in place, the lock was let go: this copy ends all the same, and says why.
  EXPECT_EQ(quil::test::read_file(in.executable), in.new_bytes);
  EXPECT_EQ(in.order, (std::vector<std::string>{"released"}));
  // The exit still happens, with a status of its own, because going on without the lock would let
  // two copies run.
  EXPECT_EQ(in.control->exit_codes(), (std::vector<int>{kRelaunchFailedStatus}));
  ASSERT_EQ(notifier->notifications().size(), 1u);
  EXPECT_EQ(notifier->notifications()[0].body, r.error());
  // The release is already on disk, so there is nothing left to try again.
  EXPECT_FALSE(in.app.pending_update->held());
}

TEST(UpdateInstall, TheLegacySignatureOverTheWholeFileIsAccepted) {
  Installation in;
  // The last argument asks for the older kind of signature, made with the same key.
  in.update.signature = sign_file(in.key, in.release_file, true);
  in.server.set("/dl/quillbarrow", Route{200, in.new_bytes, "application/octet-stream"});
  auto r = in.install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(quil::test::read_file(in.executable), in.new_bytes);
  EXPECT_TRUE(wait_for_record(in.new_record));
}

// The first install takes the update out of the slot and stalls. The second then finds the slot
// empty, and the check fills it with 0.5.0 before the first one times out.
TEST(UpdateInstall, TwoInstallsAtOnceAndACheckMeanwhile) {
  Installation in;
  in.server.set("/dl/quillbarrow", Route{200, "", "", 0, true});  // the first install stalls
  in.server.set("/download/linux/latest.json",
                Route{200, R"({"version":"0.5.0","url":"https://127.0.0.1/x","signature":"s"})"});
  // Stored by hand because in.install() would store the update again and run the io_context to its
  // end for a single install.
  in.app.pending_update->store(in.update);
  std::optional<Outcome<void>> first, second;
  std::optional<Outcome<std::optional<UpdateInfo>>> check;
  // The lambdas are named variables because their coroutines reach the captures through them after
  // a suspension; a temporary would be gone by then.
  auto run_first = [&]() -> asio::awaitable<void> {
    auto installing = install_update(in.app);
    auto r = co_await std::move(installing);
    first.emplace(std::move(r));
  };
  auto run_second = [&]() -> asio::awaitable<void> {
    auto installing = install_update(in.app);
    auto r = co_await std::move(installing);
    second.emplace(std::move(r));
  };
  auto run_check = [&]() -> asio::awaitable<void> {
    auto checking = check_for_update(in.app);
    auto r = co_await std::move(checking);
    check.emplace(std::move(r));
  };
  auto a = run_first();
  auto b = run_second();
  auto c = run_check();
  // The order of the spawns matters: the test expects the first install to claim the update before
  // the second one looks.
  asio::co_spawn(in.io, std::move(a), asio::detached);
  asio::co_spawn(in.io, std::move(b), asio::detached);
  asio::co_spawn(in.io, std::move(c), asio::detached);
  // Runs the three coroutines in turns on this thread and returns when all have ended, the stalled
  // one after its read timeout.
  in.io.run();
  // Shows that all three finished, before the optionals are dereferenced.
  ASSERT_TRUE(first && second && check);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), "Aucune mise à jour en attente");
  ASSERT_TRUE(*check) << check->error();
  ASSERT_FALSE(*first);
  EXPECT_NE(first->error().find("HTTP error"), std::string::npos) << first->error();
  // The failed install does not bring back its older update over the one the check found.
  ASSERT_TRUE(in.app.pending_update->held());
  // 0.5.0 comes from the check. Had the first install put its own update back, this would read
  // 0.4.0.
  EXPECT_EQ(in.app.pending_update->held()->version, "0.5.0");
  EXPECT_EQ(quil::test::read_file(in.executable), in.old_bytes);
}

TEST(UpdateInstall, NothingKeptIsNothingToInstall) {
  Installation in;
  // Calls install_update directly, since in.install() would store an update first. The refusal
  // must come without a request or an event.
  auto r = run_to_end(in.io, install_update(in.app));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Aucune mise à jour en attente");
  EXPECT_TRUE(in.events->events().empty());
  EXPECT_TRUE(in.server.requests().empty());
}

}  // namespace
}  // namespace quil::desktop::update
