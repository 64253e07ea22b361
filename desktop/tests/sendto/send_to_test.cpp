/*
 * Writes "send to" entries for Thunar and scripts for GNOME Files into temporary folders, then
 * checks them by reading them and by really starting them. Fixture supplies the folders and a
 * recording program at an awkward path, and builds a LinuxSendTo that learns that path through a
 * function. A renewal turns a device list into entries; a started entry leaves its argument list
 * in the record file, which is compared with the expected words. That file is shared by the
 * launches of a test, so it has to be removed before each one. Log records are captured to check
 * what a renewal reports.
 */
#include "sendto/send_to.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::desktop::sendto {
namespace {

namespace fs = std::filesystem;
using quil::desktop::test::exec_argv;
using quil::desktop::test::entry_value;
using quil::desktop::test::launch_entry;
using quil::desktop::test::names_in;
using quil::desktop::test::run_program;
using quil::desktop::test::wait_for_record;
using quil::desktop::test::write_stand_in;

Device device(std::string id, std::string name, bool current = false) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.current = current;
  return d;
}

// tmp comes first because program, record and places are all built from its path during
// initialisation.
struct Fixture {
  quil::test::TempDir tmp;
  // Blanks, both quotes, "$", "%", "`" and a backslash in the program's own path.
  fs::path program = tmp / "bin dir/it's \"q\" $HOME %f `x` \\z/quill barrow";
  fs::path record = tmp / "record";
  // Neither folder is created here, so in a test that does not make them itself the renewal has
  // to.
  SendToPlaces places{tmp / "data/Thunar/sendto", tmp / "data/nautilus/scripts"};
  Fixture() { write_stand_in(program, record); }
  bool program_known = true;
  // The program's path is copied and program_known is read at this moment. A change to either
  // affects objects built afterwards, not those a test already holds.
  LinuxSendTo send_to() {
    auto p = program;
    if (!program_known) return LinuxSendTo(places, [] { return std::optional<fs::path>(); });
    return LinuxSendTo(places, [p] { return std::optional<fs::path>(p); });
  }
  // The program with these arguments, as the process is started.
  std::vector<std::string> started(const std::vector<std::string>& args) {
    // The recorded list begins with the program's own path, even when env started it, since env
    // replaces itself with the program.
    std::vector<std::string> v{program.string()};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  // The Exec line's own words: a program path with "%" goes through env (see exec_line).
  std::vector<std::string> exec_words(const std::vector<std::string>& args) {
    // "--" ends env's own options, so the next word is taken as the program to run.
    std::vector<std::string> v{"/usr/bin/env", "--", program.string()};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
};

constexpr const char* kIdA = "0b8f7c1e-2d3a-4b5c-9d6e-7f8091a2b3c4";
constexpr const char* kIdB = "1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5";
constexpr const char* kIdC = "22222222-3333-4444-8555-666666666666";
constexpr const char* kIdD = "33333333-3333-4444-8555-666666666666";
constexpr const char* kIdE = "44444444-3333-4444-8555-666666666666";
constexpr const char* kIdF = "55555555-3333-4444-8555-666666666666";
constexpr const char* kIdSelf = "99999999-3333-4444-8555-666666666666";

TEST(SendTo, EntriesOfHostileNamesStartExactlySendDeviceIdAndTheFiles) {
  Fixture fx;
  // A shared device carries its owner in the label: "PC" owned by "Alice" is shown as "PC de
  // Alice".
  Device shared = device(kIdA, "PC");
  shared.owner_name = "Alice";
  shared.shared = true;
  // The two names differ by the backslash alone. With it, the file name keeps just 'q'; without
  // it, the whole name stays and each double quote becomes "_", as in Bureau _1_.
  const std::string hostile = "Bureau \"1\" $(touch x) `id` %F %% \\ 'q'";
  const std::string hostile2 = "Bureau \"1\" $(touch x) `id` %F %% 'q'";
  // stem is the script's file name, the desktop file's name without its extension and the entry's
  // Name value. description keeps the device's label unshortened.
  struct Case {
    Device d;
    std::string stem;
    std::string description;
  };
  // The order counts: "A/B" is cut down to "B" first, so the later device really named "B" becomes
  // "B (2)". The line break in "ligne 1\nligne 2" turns into "_" in the file name but stays in the
  // description.
  const std::vector<Case> cases = {
      {shared, "Quillbarrow - PC de Alice", "Envoyer vers PC de Alice avec Quillbarrow"},
            // A backslash separates folders in a file name: only what follows the last one stays.
      {device(kIdB, hostile), "Quillbarrow - 'q'",
       "Envoyer vers " + hostile + " avec Quillbarrow"},
      {device("66666666-3333-4444-8555-666666666666", hostile2),
       "Quillbarrow - Bureau _1_ $(touch x) `id` %F %% 'q'",
       "Envoyer vers " + hostile2 + " avec Quillbarrow"},
      {device(kIdC, "A/B"), "Quillbarrow - B", "Envoyer vers A/B avec Quillbarrow"},
      {device(kIdD, "ligne 1\nligne 2"), "Quillbarrow - ligne 1_ligne 2",
       "Envoyer vers ligne 1\nligne 2 avec Quillbarrow"},
      {device(kIdE, "-rf"), "Quillbarrow - -rf", "Envoyer vers -rf avec Quillbarrow"},
      // The same label twice: the second one is told apart instead of replacing the first.
      {device(kIdF, "B"), "Quillbarrow - B (2)", "Envoyer vers B avec Quillbarrow"},
      // Ids are plain texts: the test server's form, and ids that look like options, shell
      // syntax, field codes or line breaks, all reach the program as exactly one argument.
      {device("d-1-3f2a", "Serveur de test"), "Quillbarrow - Serveur de test",
       "Envoyer vers Serveur de test avec Quillbarrow"},
      {device("--help x", "Option"), "Quillbarrow - Option", "Envoyer vers Option avec Quillbarrow"},
      {device("$(touch x) `id` ';' \"q\" \\", "Shell"), "Quillbarrow - Shell",
       "Envoyer vers Shell avec Quillbarrow"},
      {device("%F %f %% %u", "Champs"), "Quillbarrow - Champs", "Envoyer vers Champs avec Quillbarrow"},
      {device("un\ndeux\ttrois", "Lignes"), "Quillbarrow - Lignes", "Envoyer vers Lignes avec Quillbarrow"},
      {device("appareil-\xC3\xA9t\xC3\xA9", "Unicode"), "Quillbarrow - Unicode",
       "Envoyer vers Unicode avec Quillbarrow"},
      {device("", "Vide"), "Quillbarrow - Vide", "Envoyer vers Vide avec Quillbarrow"},
  };
  // The current device leads the list and must get no entry; the counts at the end of the test
  // would be one too high if it did.
  std::vector<Device> list{device(kIdSelf, "Ce PC", true)};
  for (const auto& c : cases) list.push_back(c.d);

  auto sendto = fx.send_to();
  log::CaptureSink cap;
  EXPECT_EQ(sendto.renew(list), std::nullopt);
  EXPECT_FALSE(cap.contains(log::Level::Warn, kLogTarget, kRenewalWarning));

  const fs::path files = fx.tmp / "files";
  fs::create_directories(files);
  // Names with a blank, a leading dash, quotes, shell syntax and a percent sign. The files
  // themselves are never created, since only their names have to come through.
  const std::vector<std::string> names = {"a b.txt", "-x", "--device", "$(y)'z\"", "100%"};
  std::vector<std::string> absolute;
  for (const auto& n : names) absolute.push_back((files / n).string());

  // Starts one entry in both ways, through the desktop file with absolute paths and through the
  // script with bare names, and expects the same arguments from each.
  auto check = [&](const std::string& stem, const std::string& description,
                   const std::vector<std::string>& args) {
    SCOPED_TRACE(stem);
    std::vector<std::string> expected = args;
    expected.insert(expected.end(), absolute.begin(), absolute.end());

    const fs::path entry = *fx.places.thunar_dir / (stem + ".desktop");
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(entry_value(entry, "Name"), stem);
    EXPECT_EQ(entry_value(entry, "Comment"), description);
    // The words of the Exec line are compared first, and only then is the entry launched, so a
    // quoting error shows apart from a launch error.
    EXPECT_EQ(exec_argv(entry, absolute), fx.exec_words(expected));
    // Without this, the wait below could be met by the record of the previous launch.
    fs::remove(fx.record);
    ASSERT_TRUE(launch_entry(entry, absolute));
    EXPECT_EQ(wait_for_record(fx.record), fx.started(expected));

    const fs::path script = *fx.places.scripts_dir / stem;
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison: exactly read, write and
    // run for the owner, and nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::remove(fx.record);
    // GNOME Files hands the names relative to the folder it shows, and runs the script there.
    ASSERT_EQ(run_program(script, names, files), 0);
    // The bare names must arrive as full paths: "-x", run from files, is recorded as files/-x
    // under the temporary folder and so cannot pass for an option.
    EXPECT_EQ(wait_for_record(fx.record), fx.started(expected));
  };
  for (const auto& c : cases) check(c.stem, c.description, {"send", "--device", c.d.id});
  // The chooser's entry passes no --device, just "send" and the files.
  check("Quillbarrow\u2026", "Choisir un appareil Quillbarrow", {"send"});

  // Nothing else was written: one entry per other device and the chooser, in each folder.
  EXPECT_EQ(names_in(*fx.places.thunar_dir).size(), cases.size() + 1);
  EXPECT_EQ(names_in(*fx.places.scripts_dir).size(), cases.size() + 1);
  EXPECT_FALSE(fs::exists(fx.tmp / "files/x"));  // nothing in a name was ever run
}

TEST(SendTo, RenewalAndRemovalTouchOnlyOwnedEntries) {
  Fixture fx;
  fs::create_directories(*fx.places.thunar_dir);
  fs::create_directories(*fx.places.scripts_dir);
  quil::test::TempDir& t = fx.tmp;
  // Ownership goes by name, with case respected, whatever the content: the first three, which
  // begin with "Quillbarrow" and end in ".desktop", are replaced although they hold "user". A
  // lower-case start, ".DESKTOP" or a further ".bak" keeps a file out of reach.
  for (const char* n : {"Quillbarrow.desktop", "Quillbarrow notes.desktop", "Quillbarrow - old.desktop",
                        "quillbarrow - x.desktop", "Quillbarrow - x.DESKTOP", "Other.desktop",
                        "Quillbarrow - x.desktop.bak"})
    t.write(("data/Thunar/sendto/" + std::string(n)), "user");
  // Scripts have no extension, so the start of the name decides alone: "Quillbarrow old" goes and
  // "quillbarrow x" stays.
  for (const char* n : {"Quillbarrow old", "quillbarrow x", "Other"})
    t.write(("data/nautilus/scripts/" + std::string(n)), "user");
  // Its name fits the pattern, but it is a folder and must survive both renewal and removal.
  fs::create_directories(*fx.places.thunar_dir / "Quillbarrow - folder.desktop");

  auto sendto = fx.send_to();
  EXPECT_EQ(sendto.renew({device(kIdA, "PC")}), std::nullopt);
  const std::set<std::string> kept_thunar = {"quillbarrow - x.desktop", "Quillbarrow - x.DESKTOP",
                                             "Other.desktop", "Quillbarrow - x.desktop.bak",
                                             "Quillbarrow - folder.desktop"};
  // Takes the set by value, so kept_thunar stays unchanged for the later comparisons.
  auto with = [](std::set<std::string> s, std::initializer_list<const char*> more) {
    for (auto m : more) s.insert(m);
    return s;
  };
  EXPECT_EQ(names_in(*fx.places.thunar_dir),
            with(kept_thunar, {"Quillbarrow - PC.desktop", "Quillbarrow\u2026.desktop"}));
  EXPECT_EQ(names_in(*fx.places.scripts_dir),
            (std::set<std::string>{"quillbarrow x", "Other", "Quillbarrow - PC", "Quillbarrow\u2026"}));
  for (const char* n : {"quillbarrow - x.desktop", "Other.desktop"})
    EXPECT_EQ(quil::test::read_file(*fx.places.thunar_dir / n), "user");

  // A device that left the list loses its entry at the next renewal; this device never has one.
  EXPECT_EQ(sendto.renew({device(kIdSelf, "Ce PC", true)}), std::nullopt);
  EXPECT_EQ(names_in(*fx.places.thunar_dir), with(kept_thunar, {"Quillbarrow\u2026.desktop"}));

  // Removal takes the chooser's entry too, which a renewal with no other device still leaves in
  // place.
  sendto.remove_all();
  EXPECT_EQ(names_in(*fx.places.thunar_dir), kept_thunar);
  EXPECT_EQ(names_in(*fx.places.scripts_dir), (std::set<std::string>{"quillbarrow x", "Other"}));
}

TEST(SendTo, FailuresAreOneWarningAndNeverReachTheCaller) {
  struct Case {
    const char* what;
    // Brings the fixture into the failing state before the tested LinuxSendTo is built.
    std::function<void(Fixture&)> arrange;
    std::vector<Device> devices;
    // Entries expected afterwards in Thunar's folder and in the scripts folder.
    std::set<std::string> thunar;
    std::set<std::string> scripts;
  };
  // The explicit length 5 in the first case keeps the NUL and the "x" after it. Built from the
  // literal alone, the id would end at "d-1" and be an ordinary one.
  const std::vector<Case> cases = {
      {"an id no command line can carry (a NUL byte) is skipped; the others are written",
       [](Fixture&) {},
       {device(std::string("d-1\0x", 5), "Mauvais"), device(kIdA, "PC")},
       {"Quillbarrow - PC.desktop", "Quillbarrow\u2026.desktop"},
       {"Quillbarrow - PC", "Quillbarrow\u2026"}},
      {"the program is gone: owned entries removed, nothing written",
       [](Fixture& fx) {
         // Puts entries in place first, so the expected empty folders show a removal and not just
         // that nothing was written.
         fx.send_to().refresh({device(kIdA, "PC")});
         fs::remove(fx.program);
       },
       {device(kIdA, "PC")},
       {},
       {}},
      {"the program's path cannot be told (deleted while running): owned entries removed",
       [](Fixture& fx) {
         fx.send_to().refresh({device(kIdA, "PC")});
         // Set after the refresh above, which needed the path; the object built later by the loop
         // no longer gets one.
         fx.program_known = false;
       },
       {device(kIdA, "PC")},
       {},
       {}},
      {"Thunar's folder cannot be made: the scripts are still renewed",
       [](Fixture& fx) { fx.tmp.write("data/Thunar", "a file where the folder goes"); },
       {device(kIdA, "PC")},
       {},
       {"Quillbarrow - PC", "Quillbarrow\u2026"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    c.arrange(fx);
    auto sendto = fx.send_to();
    // Installed after arrange, so that anything logged by the preparing refresh is not counted.
    log::CaptureSink cap;
    auto failure = sendto.renew(c.devices);
    ASSERT_TRUE(failure.has_value());
    std::size_t warnings = 0;
    for (const auto& r : cap.records())
      if (r.level == log::Level::Warn && r.target == kLogTarget && r.message == kRenewalWarning) {
        ++warnings;
        // The logged error and the returned text must be the same, so either one tells the whole
        // failure.
        EXPECT_EQ(r.field("error"), failure);
      }
    // One warning for a renewal, even where both folders are affected, as when the program is
    // gone.
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(names_in(*fx.places.thunar_dir), c.thunar);
    EXPECT_EQ(names_in(*fx.places.scripts_dir), c.scripts);
  }
}

TEST(SendTo, NoFolderKnownDoesNothing) {
  quil::test::TempDir tmp;
  // The program's path is known here, so having no folders is the one reason left for doing
  // nothing, and that is not reported as a failure.
  LinuxSendTo sendto(SendToPlaces{}, [] { return std::optional<fs::path>("/bin/true"); });
  log::CaptureSink cap;
  EXPECT_EQ(sendto.renew({device(kIdA, "PC")}), std::nullopt);
  sendto.remove_all();
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
}  // namespace quil::desktop::sendto
