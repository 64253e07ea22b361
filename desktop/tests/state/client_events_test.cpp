/*
 * Feeds core events to on_client_event and checks what a fresh TestApp then holds: history
 * entries, notifications, clipboard writes, window shows and the events sent to the front end. The
 * ClientEvents tests share one server and one client, which supplies device names and the device
 * list, while each test or table case builds its own TestApp so that no history or count carries
 * over. The progress tests replace the throttles' clock through ReceiverTuning, so they depend on
 * no real waiting. The last tests check the text helpers alone: sizes, web links and cutting by
 * code points.
 */
#include "state/client_events.hpp"

#include <gtest/gtest.h>

#include <clocale>

#include "state/app_state.hpp"
#include "state/send.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::test {
namespace {

using namespace std::chrono_literals;

// One entry in a compact form: direction|name|device|size|bytes|status|mode|path|error|transfer|text.
std::string summary(const HistoryEntry& e) {
  // An absent string becomes "-", so it stays distinct from one that is present but empty, which
  // leaves nothing between the bars.
  auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  // For example "in|b.bin|Tour de Léa|10|4|active|relay|-|-|t2|-" is an incoming file at 4 of 10
  // bytes with no path, error or text yet. The text comes last, so bars or line breaks inside it
  // cannot shift the other fields.
  return std::string(transfer_direction_text(e.direction)) + "|" + e.name + "|" + e.device_name + "|" +
         std::to_string(e.size) + "|" + std::to_string(e.bytes) + "|" + std::string(transfer_status_text(e.status)) +
         "|" + (e.mode ? std::string(transfer_mode_text(*e.mode)) : "-") + "|" +
         (e.path ? e.path->string() : "-") + "|" + opt(e.error) + "|" + opt(e.transfer_id) + "|" + opt(e.text);
}

// A client whose directory holds this device ("Bureau"), "Portable" of the same account and
// "Tour", shared by Léa. Its receiver is stopped once started: only its list is used.
class ClientEvents : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The account comes first because the second device and the share
  // need its user id, and both devices and the share exist before the receiver starts, so the
  // client finds them there.
  static void SetUpTestSuite() {
    server_ = new TestServer();
    source_ = new TestApp();
    auto me = source_->sign_in(*server_, "Bureau");
    TestServer::DeviceSeed portable;
    portable.user_id = me.user_id;
    portable.name = "Portable";
    portable_id_ = new std::string(server_->add_device(portable).device_id);
    const auto lea = server_->add_account("lea@example.com", "pw", "Léa");
    TestServer::DeviceSeed tour;
    tour.user_id = lea;
    tour.name = "Tour";
    tour_id_ = new std::string(server_->add_device(tour).device_id);
    server_->add_share(lea, *tour_id_, me.user_id);
    auto started = source_->start_receiver();
    ASSERT_TRUE(started.ok()) << started.error();
    // The client is taken while the receiver runs. This shared_ptr then keeps it alive after the
    // stop, for as long as the suite needs its device list.
    client_ = new std::shared_ptr<client::CoreClient>(source_->current_client());
    source_->stop_receiver();
  }
  // Gives up the suite's hold on the client first, then destroys the app it came from, then the
  // server that app signed in to.
  static void TearDownTestSuite() {
    delete client_;
    delete source_;
    delete server_;
    delete portable_id_;
    delete tour_id_;
  }

  // Pointers, so that the objects are built in SetUpTestSuite and destroyed in TearDownTestSuite
  // rather than during static initialization and program exit.
  static TestServer* server_;
  static TestApp* source_;
  static std::shared_ptr<client::CoreClient>* client_;
  static std::string* portable_id_;
  static std::string* tour_id_;
};
TestServer* ClientEvents::server_ = nullptr;
TestApp* ClientEvents::source_ = nullptr;
std::shared_ptr<client::CoreClient>* ClientEvents::client_ = nullptr;
std::string* ClientEvents::portable_id_ = nullptr;
std::string* ClientEvents::tour_id_ = nullptr;

TEST_F(ClientEvents, Sequences) {
  // The server gives out the device ids at run time, so the case table that uses them has to be
  // built inside the test.
  const std::string P = *portable_id_;
  const std::string T = *tour_id_;
  // Shared by the cases that offer a.pdf with 1536 bytes: 1536 / 1024 gives "1.5 Ko".
  const std::string offer_body = "a.pdf (1.5 Ko) — ouvrez Quillbarrow pour accepter ou refuser";
  // Longer than the 200 characters a notification shows, so the cut can be told from the full text
  // kept in the history and on the clipboard.
  const std::string long_text(300, 'z');
  struct Case {
    const char* what;
    std::vector<CoreEvent> events;
    // The answer the fake clipboard gives to a write. When false, the notification must leave out
    // "(copié dans le presse-papiers)".
    bool clipboard_ok = true;
    std::vector<std::string> history;  // summaries, newest first
    // Offers, completed files and received texts notify. Starts, progress, declines and failures
    // do not, so a failed transfer that began with an offer still has one notification.
    std::vector<Notification> notifications;
    // Texts handed to the clipboard, including those it refused: the refused case still lists
    // "abc". They are passed on untrimmed, with their outer spaces and line breaks.
    std::vector<std::string> clipboard;
    // How often the window was brought up: once in the cases that contain an offer, zero in those
    // that begin with a start.
    int shows = 0;
  };
  // What a start does depends on the last entry of its transfer id. An unfinished entry is taken
  // over and renamed (old.txt, 5 bytes, becomes new.txt, 9 bytes). A failed one goes on if the
  // same file starts again (grand.bin). After a completed transfer, or a declined or failed one
  // followed by another file, a new entry is added and the old one stays as it ended. Completion
  // sets the bytes to the full size, so 700 of 1536 becomes 1536 without a last progress event.
  const std::vector<Case> cases = {
      {"offer, start, progress, completion",
       {CoreEvent::IncomingRequest{"t1", P, "a.pdf", 1536, TransferMode::Direct},
        CoreEvent::IncomingStarted{"t1", P, "a.pdf", 1536, TransferMode::Direct},
        CoreEvent::IncomingProgress{"t1", 700, 1536}, CoreEvent::IncomingCompleted{"t1", "/dl/a.pdf"}},
       true,
       {"in|a.pdf|Portable|1536|1536|done|direct|/dl/a.pdf|-|t1|-"},
       {{"Portable veut vous envoyer un fichier", offer_body}, {"Fichier reçu", "a.pdf — de Portable"}},
       {},
       1},
      {"started alone, from a shared device",
       {CoreEvent::IncomingStarted{"t2", T, "b.bin", 10, TransferMode::Relay},
        CoreEvent::IncomingProgress{"t2", 4, 10}},
       true,
       {"in|b.bin|Tour de Léa|10|4|active|relay|-|-|t2|-"},
       {},
       {},
       0},
      {"unknown transfer id",
       {CoreEvent::IncomingProgress{"nope", 4, 10}, CoreEvent::IncomingCompleted{"nope", "/dl/x"},
        CoreEvent::IncomingDeclined{"nope"}, CoreEvent::IncomingFailed{"nope", "boom"},
        CoreEvent::IncomingText{"nope", P, "hello"}},
       true,
       {},
       {},
       {},
       0},
      {"text",
       {CoreEvent::IncomingStarted{"t3", P, "see you", 9, TransferMode::Relay},
        CoreEvent::IncomingText{"t3", P, " see you "}},
       true,
       {"in|see you|Portable|9|9|done|relay|-|-|t3| see you "},
       {{"Texte reçu de Portable", " see you  (copié dans le presse-papiers)"}},
       {" see you "},
       0},
      {"link",
       {CoreEvent::IncomingStarted{"t4", P, "lien", 23, TransferMode::Direct},
        CoreEvent::IncomingText{"t4", P, "  https://example.com/x\n"}},
       true,
       {"in|lien|Portable|23|23|done|direct|-|-|t4|  https://example.com/x\n"},
       {{"Lien reçu de Portable", "  https://example.com/x\n (copié dans le presse-papiers)"}},
       {"  https://example.com/x\n"},
       0},
      {"text the clipboard refused",
       {CoreEvent::IncomingStarted{"t5", T, "note", 3, TransferMode::Relay}, CoreEvent::IncomingText{"t5", T, "abc"}},
       false,
       {"in|note|Tour de Léa|3|3|done|relay|-|-|t5|abc"},
       {{"Texte reçu de Tour de Léa", "abc"}},
       {"abc"},
       0},
      {"long text",
       {CoreEvent::IncomingStarted{"t6", P, "zz", 300, TransferMode::Relay}, CoreEvent::IncomingText{"t6", P, long_text}},
       true,
       {"in|zz|Portable|300|300|done|relay|-|-|t6|" + long_text},
       {{"Texte reçu de Portable", std::string(200, 'z') + " (copié dans le presse-papiers)"}},
       {long_text},
       0},
      {"failure",
       {CoreEvent::IncomingRequest{"t7", P, "a.pdf", 1536, TransferMode::Relay},
        CoreEvent::IncomingStarted{"t7", P, "a.pdf", 1536, TransferMode::Relay},
        CoreEvent::IncomingFailed{"t7", "I/O error: disk full"}},
       true,
       {"in|a.pdf|Portable|1536|0|failed|relay|-|I/O error: disk full|t7|-"},
       {{"Portable veut vous envoyer un fichier", offer_body}},
       {},
       1},
      {"declined offer from an unknown device",
       {CoreEvent::IncomingRequest{"t8", "ghost", "a.pdf", 512, TransferMode::Direct},
        CoreEvent::IncomingDeclined{"t8"}},
       true,
       {"in|a.pdf|appareil inconnu|512|0|declined|direct|-|-|t8|-"},
       {{"appareil inconnu veut vous envoyer un fichier",
         "a.pdf (512 o) — ouvrez Quillbarrow pour accepter ou refuser"}},
       {},
       1},
      {"a completed transfer leaves the map: a later event changes nothing",
       {CoreEvent::IncomingStarted{"t9", P, "c", 5, TransferMode::Direct}, CoreEvent::IncomingCompleted{"t9", "/dl/c"},
        CoreEvent::IncomingFailed{"t9", "late"}, CoreEvent::IncomingProgress{"t9", 1, 5}},
       true,
       {"in|c|Portable|5|5|done|direct|/dl/c|-|t9|-"},
       {{"Fichier reçu", "c — de Portable"}},
       {},
       0},
      {"a name with bidirectional controls is shown with them replaced",
       {CoreEvent::IncomingRequest{"tc", P, "facture\u202efdp.exe", 16, TransferMode::Direct},
        CoreEvent::IncomingStarted{"tc", P, "facture\u202efdp.exe", 16, TransferMode::Direct},
        CoreEvent::IncomingCompleted{"tc", "/dl/facture_fdp.exe"}},
       true,
       {"in|facture_fdp.exe|Portable|16|16|done|direct|/dl/facture_fdp.exe|-|tc|-"},
       {{"Portable veut vous envoyer un fichier",
         "facture_fdp.exe (16 o) — ouvrez Quillbarrow pour accepter ou refuser"},
        {"Fichier reçu", "facture_fdp.exe — de Portable"}},
       {},
       1},
      {"a transfer id used again after a finished transfer gets an entry of its own",
       {CoreEvent::IncomingRequest{"td", P, "vacances.jpg", 2048, TransferMode::Direct},
        CoreEvent::IncomingStarted{"td", P, "vacances.jpg", 2048, TransferMode::Direct},
        CoreEvent::IncomingCompleted{"td", "/dl/vacances.jpg"},
        CoreEvent::IncomingStarted{"td", P, "charge.desktop", 16, TransferMode::Relay},
        CoreEvent::IncomingCompleted{"td", "/dl/charge.desktop"}},
       true,
       {"in|charge.desktop|Portable|16|16|done|relay|/dl/charge.desktop|-|td|-",
        "in|vacances.jpg|Portable|2048|2048|done|direct|/dl/vacances.jpg|-|td|-"},
       {{"Portable veut vous envoyer un fichier",
         "vacances.jpg (2.0 Ko) — ouvrez Quillbarrow pour accepter ou refuser"},
        {"Fichier reçu", "vacances.jpg — de Portable"},
        {"Fichier reçu", "charge.desktop — de Portable"}},
       {},
       1},
      {"nor does one after a declined or failed transfer",
       {CoreEvent::IncomingRequest{"tf", P, "a", 5, TransferMode::Direct}, CoreEvent::IncomingDeclined{"tf"},
        CoreEvent::IncomingStarted{"tf", P, "b", 6, TransferMode::Direct}, CoreEvent::IncomingFailed{"tf", "cut"},
        CoreEvent::IncomingStarted{"tf", P, "c", 7, TransferMode::Relay}},
       true,
       {"in|c|Portable|7|0|active|relay|-|-|tf|-", "in|b|Portable|6|0|failed|direct|-|cut|tf|-",
        "in|a|Portable|5|0|declined|direct|-|-|tf|-"},
       {{"Portable veut vous envoyer un fichier", "a (5 o) — ouvrez Quillbarrow pour accepter ou refuser"}},
       {},
       1},
      {"the same file started again under the id of its failed transfer goes on in that entry",
       {CoreEvent::IncomingStarted{"th", P, "grand.bin", 9, TransferMode::Direct},
        CoreEvent::IncomingFailed{"th", "connection lost"},
        CoreEvent::IncomingStarted{"th", P, "grand.bin", 9, TransferMode::Direct},
        CoreEvent::IncomingCompleted{"th", "/dl/grand.bin"}},
       true,
       {"in|grand.bin|Portable|9|9|done|direct|/dl/grand.bin|-|th|-"},
       {{"Fichier reçu", "grand.bin — de Portable"}},
       {},
       0},
      {"an unfinished entry of the id is taken over with the name and size of the new event",
       {CoreEvent::IncomingRequest{"tg", P, "old.txt", 5, TransferMode::Direct},
        CoreEvent::IncomingStarted{"tg", P, "new.txt", 9, TransferMode::Relay}},
       true,
       {"in|new.txt|Portable|9|0|active|relay|-|-|tg|-"},
       {{"Portable veut vous envoyer un fichier", "old.txt (5 o) — ouvrez Quillbarrow pour accepter ou refuser"}},
       {},
       1},
      {"two transfers side by side",
       {CoreEvent::IncomingStarted{"ta", P, "one", 5, TransferMode::Direct},
        CoreEvent::IncomingStarted{"tb", T, "two", 6, TransferMode::Relay}, CoreEvent::IncomingProgress{"ta", 2, 5},
        CoreEvent::IncomingFailed{"tb", "x"}},
       true,
       {"in|two|Tour de Léa|6|0|failed|relay|-|x|tb|-", "in|one|Portable|5|2|active|direct|-|-|ta|-"},
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new app for each case, since the checks compare whole lists and total counts, and the
    // cases must not see each other's entries.
    TestApp app;
    app.clipboard->set_outcome(c.clipboard_ok);
    // The checks follow without any waiting, so everything an event causes must be done by the
    // time on_client_event returns.
    for (const auto& e : c.events) on_client_event(app.handle, *client_, e);
    std::vector<std::string> history;
    for (const auto& e : app.state->history_snapshot()) history.push_back(summary(e));
    EXPECT_EQ(history, c.history);
    EXPECT_EQ(app.notifier->notifications(), c.notifications);
    EXPECT_EQ(app.clipboard->writes(), c.clipboard);
    EXPECT_EQ(app.window->show_count(), c.shows);

    // Every event reached the front end as "quil-event", in order, before what it caused.
    auto emitted = app.events->events();
    // Index of the next fed event to be matched. Events of other names lie between the
    // "quil-event" ones and are skipped, so the order is checked without fixing how many others
    // there are.
    std::size_t next = 0;
    for (const auto& e : emitted) {
      if (e.event != "quil-event") continue;
      // Stops the test if more events were emitted than fed, before the index below would run past
      // the end of the list.
      ASSERT_LT(next, c.events.size());
      EXPECT_EQ(e.payload, *write_core_event(c.events[next]));
      ++next;
    }
    // The loop alone would accept missing events; this catches them.
    EXPECT_EQ(next, c.events.size());
    if (!emitted.empty()) {
      EXPECT_EQ(emitted.front().event, "quil-event");
    }
    // The last "history" event shows each entry as it finally stands.
    for (const auto& e : app.state->history_snapshot()) {
      // Overwritten by each matching payload, so it ends as the latest one. The match includes the
      // quote that closes the id, so an id that merely begins with this one does not count.
      std::optional<std::string> last;
      for (const auto& p : app.events->payloads("history"))
        if (p.find(R"({"id":")" + e.id + "\"") == 0) last = p;
      // An entry that was never emitted has no payload to dereference below.
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(*last, *history_entry_json(e));
    }
  }
}

TEST_F(ClientEvents, StartedAfterAnOfferFindsTheEntryByItsTransferId) {
  TestApp app;
  on_client_event(app.handle, *client_, CoreEvent::IncomingRequest{"t1", *portable_id_, "a", 5, TransferMode::Direct});
  // The map lost the transfer (as after a restart of the transfer); the history still names it.
  app.state->unmap_transfer("t1");
  // The offer said Direct and the start says Relay. The summary below shows "relay", so the entry
  // found again must also take its mode from the start.
  on_client_event(app.handle, *client_, CoreEvent::IncomingStarted{"t1", *portable_id_, "a", 5, TransferMode::Relay});
  // This event names the transfer only by its id, so it reaches the entry only if the start has
  // mapped the id again.
  on_client_event(app.handle, *client_, CoreEvent::IncomingCompleted{"t1", "/dl/a"});
  auto h = app.state->history_snapshot();
  // A second entry here would mean that the start did not recognise the offer's entry.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(summary(h[0]), "in|a|Portable|5|5|done|relay|/dl/a|-|t1|-");
}

TEST_F(ClientEvents, IncomingProgressReachesTheHistoryThrottledButEveryReportTheFrontEnd) {
  // The throttles' clock stands still: between the first report and the final one, none passes.
  const auto frozen = std::chrono::steady_clock::now();
  TestAppOptions options;
  // The time point is copied into both lambdas, so the clock does not refer back to a local
  // variable.
  options.tune = [frozen](ReceiverTuning& t) { t.progress_clock = [frozen] { return frozen; }; };
  TestApp app(options);
  // As the direct path reports a 1 GiB file: once per stored chunk of 256 KiB.
  constexpr std::uint64_t kChunk = 262144, kChunks = 4096, kTotal = kChunk * kChunks;
  on_client_event(app.handle, *client_, CoreEvent::IncomingStarted{"t", *portable_id_, "big", kTotal, TransferMode::Direct});
  // Kept now, because the newest entry comes first and later transfers push this one away from
  // index 0.
  const std::string id = app.state->history_snapshot().at(0).id;
  // Collects the "history" payloads of one entry that show some progress. Those with zero bytes
  // are dropped, as they come from creating the entry and not from a report.
  auto progress_events = [&](const std::string& entry) {
    std::vector<std::string> out;
    for (const auto& p : app.events->payloads("history"))
      if (p.find(R"({"id":")" + entry + "\"") == 0 && p.find(R"("bytes":0,)") == std::string::npos) out.push_back(p);
    return out;
  };
  // Counting from 1 makes the last report exactly kTotal: 4096 × 262144 = 1073741824. That is what
  // marks it as the final one.
  for (std::uint64_t i = 1; i <= kChunks; ++i)
    on_client_event(app.handle, *client_, CoreEvent::IncomingProgress{"t", i * kChunk, kTotal});

  // The first report and the final one always pass.
  auto passed = progress_events(id);
  // Of 4096 reports two reach the history. The check is an ASSERT because front() and back() below
  // need elements.
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_NE(passed.front().find(R"("bytes":262144,)"), std::string::npos) << passed.front();
  EXPECT_NE(passed.back().find(R"("bytes":1073741824,)"), std::string::npos) << passed.back();
  EXPECT_EQ(app.state->history_snapshot().at(0).bytes, kTotal);
  // One start plus 4096 progress events make 4097: the throttle holds back history changes, not
  // what is forwarded to the front end.
  EXPECT_EQ(app.events->count("quil-event"), 1u + kChunks);

  // Each transfer has its own throttle: another one's first report passes at once.
  on_client_event(app.handle, *client_, CoreEvent::IncomingStarted{"u", *portable_id_, "small", 10, TransferMode::Direct});
  // 3 of 10 is not a final report and the clock has not moved, so only a throttle of its own can
  // let it through.
  on_client_event(app.handle, *client_, CoreEvent::IncomingProgress{"u", 3, 10});
  EXPECT_EQ(app.state->history_snapshot().at(0).bytes, 3u);
  // And a transfer started again under the same id for another file (a new entry: the failed
  // one stays as it ended) starts a fresh throttle.
  on_client_event(app.handle, *client_, CoreEvent::IncomingFailed{"t", "cut"});
  // The size is the same as before, so the new name alone marks this as another file. With the
  // name "big" the transfer would go on in the failed entry.
  on_client_event(app.handle, *client_, CoreEvent::IncomingStarted{"t", *portable_id_, "big2", kTotal, TransferMode::Direct});
  // The same first chunk as in the first run. A throttle left over from that run would hold it
  // back, as no time has passed and it is not the final report.
  on_client_event(app.handle, *client_, CoreEvent::IncomingProgress{"t", kChunk, kTotal});
  const auto again = app.state->history_snapshot();
  // The failed "big", then "small", then "big2", which is the newest and so at index 0.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_NE(again.at(0).id, id);
  EXPECT_EQ(again.at(0).status, TransferStatus::Active);
  EXPECT_EQ(again.at(0).bytes, kChunk);
  const auto it = std::find_if(again.begin(), again.end(), [&](const HistoryEntry& e) { return e.id == id; });
  ASSERT_NE(it, again.end());
  EXPECT_EQ(it->status, TransferStatus::Failed);
  // Failing keeps the bytes reached, and the new transfer under the same id does not touch them.
  EXPECT_EQ(it->bytes, kTotal);
}

// A file's progress reported every 10 ms for two seconds, on a clock the test steps: in either
// direction the history takes the first report, then one at least 250 ms after the last it
// took, and the final one, each as one "history" event of that file's entry.
TEST(ProgressToHistory, AtMostOneChangePer250msPerFileBothWays) {
  // Shared with the clock lambda, which reads through the pointer at each call, so moving this
  // value moves the app's clock.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  TestAppOptions options;
  options.tune = [now](ReceiverTuning& t) { t.progress_clock = [now] { return *now; }; };
  TestApp app(options);
  // 200 reports 10 ms apart cover two seconds. Being static, kTotal can be used in the lambda
  // below that captures only progress.
  static constexpr std::uint64_t kStep = 65536, kReports = 200, kTotal = kStep * kReports;

  struct Way {
    const char* name;
    // Makes the active entry and gives its id and the report to feed it.
    std::function<std::pair<std::string, std::function<void(std::uint64_t)>>()> start;
  };
  const std::vector<Way> ways = {
      {"incoming",
       [&] {
         // No client is needed: the checks look at the entry's id and bytes, not at the device's
         // name.
         on_client_event(app.handle, nullptr,
                         CoreEvent::IncomingStarted{"t1", "peer", "in.bin", kTotal, TransferMode::Direct});
         // Captures by reference, which holds after start() returns because app belongs to the
         // test body and not to this lambda.
         std::function<void(std::uint64_t)> report = [&](std::uint64_t bytes) {
           on_client_event(app.handle, nullptr, CoreEvent::IncomingProgress{"t1", bytes, kTotal});
         };
         return std::pair{app.state->history_snapshot().at(0).id, report};
       }},
      {"outgoing",
       [&] {
         // The outgoing entry is pushed by hand, so it must already be active and carry its full
         // size and an id for the reports to find.
         HistoryEntry e;
         e.id = "out-1";
         e.direction = TransferDirection::Out;
         e.name = "out.bin";
         e.size = kTotal;
         e.status = TransferStatus::Active;
         push_history(app.handle, e);
         // Made once for the file, not once per report, so that all 200 reports go through the
         // same throttle.
         auto progress = outgoing_progress(app.handle, e.id);
         // progress is local to start(), so it is copied into the report, which is called after
         // start() has returned.
         std::function<void(std::uint64_t)> report = [progress](std::uint64_t bytes) { progress(bytes, kTotal); };
         return std::pair{e.id, report};
       }},
  };
  for (const auto& way : ways) {
    auto [id, report] = way.start();
    // Drops the events from creating the entry, so that those counted below come from the reports
    // alone.
    app.events->clear();
    // Taken anew for each way, because the shared clock has already moved two seconds when the
    // second one begins.
    const auto t0 = *now;
    std::vector<long> passed_at_ms;
    std::vector<std::string> bytes_shown;
    for (std::uint64_t i = 1; i <= kReports; ++i) {
      *now += 10ms;
      // Comparing the count before and after a report tells whether this report got through, and
      // so at what time.
      const auto before = app.events->count("history");
      report(i * kStep);
      if (app.events->count("history") > before)
        passed_at_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*now - t0).count());
    }
    // The first report passes at 10 ms, the next at 10 + 250 = 260, and so on up to 1760. The next
    // turn would come at 2010, after the end. The report at 2000 passes only 240 ms after the last
    // because it is the final one.
    EXPECT_EQ(passed_at_ms, (std::vector<long>{10, 260, 510, 760, 1010, 1260, 1510, 1760, 2000})) << way.name;
    const auto payloads = app.events->payloads("history");
    // The loop notes a time once even if a report caused several events; equal sizes prove that
    // each caused exactly one.
    ASSERT_EQ(payloads.size(), passed_at_ms.size()) << way.name;
    // rfind with position 0 can match only at the start, so this checks that the payload begins
    // with the entry's id.
    for (const auto& p : payloads) EXPECT_EQ(p.rfind(R"({"id":")" + id + "\"", 0), 0u) << way.name << ": " << p;
    EXPECT_NE(payloads.back().find(R"("bytes":)" + std::to_string(kTotal) + ","), std::string::npos) << way.name;
  }
}

TEST_F(ClientEvents, DevicesChangedRenewsSendToThenEmitsTheList) {
  TestApp app;
  // The list carried by the event is not what gets used: the results below must equal the client's
  // own device list.
  on_client_event(app.handle, *client_, CoreEvent::DevicesChanged{{"ignored"}});
  const auto list = (*client_)->device_list();
  // "Bureau", "Portable" and the shared "Tour".
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(app.send_to->refreshes().size(), 1u);
  EXPECT_EQ(app.send_to->refreshes()[0], list);
  // The complete list of emitted names, in order: the event itself is forwarded before the device
  // list it leads to.
  EXPECT_EQ(app.events->names(), (std::vector<std::string>{"quil-event", "devices"}));
  EXPECT_EQ(app.events->payloads("devices")[0], *device_views_json(device_views(list)));
  EXPECT_NE(app.events->payloads("devices")[0].find(R"("label":"Tour de Léa")"), std::string::npos);
}

TEST_F(ClientEvents, ConnectionEventsOnlyReachTheFrontEnd) {
  TestApp app;
  const std::vector<CoreEvent> events = {CoreEvent::Listening{{"127.0.0.1:1"}}, CoreEvent::Connected{},
                                         CoreEvent::Disconnected{"connection closed"},
                                         CoreEvent::OutgoingCompleted{"t"}};
  for (const auto& e : events) on_client_event(app.handle, *client_, e);
  // Comparing the complete list of names also proves that no "history" or "devices" event was
  // sent.
  EXPECT_EQ(app.events->names(), (std::vector<std::string>(4, "quil-event")));
  EXPECT_TRUE(app.notifier->notifications().empty());
  EXPECT_TRUE(app.state->history_snapshot().empty());
  EXPECT_TRUE(app.send_to->refreshes().empty());
}

TEST_F(ClientEvents, DisplayNames) {
  EXPECT_EQ(device_display_name(*client_, *portable_id_), "Portable");
  // A device shared by another account has its owner's name added; one of the user's own account
  // shows its name alone.
  EXPECT_EQ(device_display_name(*client_, *tour_id_), "Tour de Léa");
  EXPECT_EQ(device_display_name(*client_, "nobody"), "appareil inconnu");
  // A null client is accepted and gives the same fallback as an unknown id, even for a device that
  // exists.
  EXPECT_EQ(device_display_name(nullptr, *portable_id_), "appareil inconnu");
}

TEST(SizeText, Units) {
  // A decimal comma locale must not change the text.
  std::setlocale(LC_ALL, "fr_FR.UTF-8");
  // Units step by 1024, and all but plain bytes show one decimal. The unit is chosen before
  // rounding, so 1048575, just under 1024 Ko, reads "1024.0 Ko" and not "1.0 Mo". "To" is the
  // largest unit, so 2048 of them stay in it.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 o"},
      {512, "512 o"},
      {1023, "1023 o"},
      {1024, "1.0 Ko"},
      {1536, "1.5 Ko"},
      {1048575, "1024.0 Ko"},
      {1048576, "1.0 Mo"},
      {5ull << 30, "5.0 Go"},
      {3ull << 40, "3.0 To"},
      {2048ull << 40, "2048.0 To"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(size_text(n), text) << n;
  // The locale belongs to the whole process, so it is set back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
}

TEST(WebLink, Rule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com", true},
      {"http://example.com/a?b=c", true},
      {"  https://example.com/x\n", true},
      {"\u3000https://example.com\u00a0", true},
      {"https://exa mple.com", false},
      {"https://example.com\u2028x", false},
      {"HTTPS://example.com", false},
      {"ftp://example.com", false},
      {"see https://example.com", false},
      {"https:/", false},
      {"", false},
  };
  for (const auto& [text, link] : cases) EXPECT_EQ(is_web_link(text), link) << text;
}

TEST(CodePoints, Cut) {
  // The limit counts code points, not bytes: "hé" takes three bytes in UTF-8, "€€" six and "😀"
  // four, and none is cut in the middle. A limit beyond the end gives the whole text.
  EXPECT_EQ(first_code_points("héllo", 2), "hé");
  EXPECT_EQ(first_code_points("€€€", 2), "€€");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(first_code_points("😀x", 1), "😀");
}

}  // namespace
}  // namespace quil::desktop::test
