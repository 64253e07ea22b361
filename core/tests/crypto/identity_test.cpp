/*
 * Tests the device identity file: creating it, loading it again, and refusing damaged content. A
 * test writes a file or lets load_or_create_identity make one, calls the loader, then looks at the
 * keys or the error and at the bytes left on disk. The fixture redirects data protection to a
 * temporary key file and machine identifier, which lets tests open the protected file themselves
 * or change the machine under it. The rule checked throughout is that a file which cannot be
 * loaded is reported and left as it was, not replaced by new keys.
 */
#include "crypto/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto_test_util.hpp"

namespace {

using namespace quil::crypto;
using quil::test::as_bytes;
using quil::test::from_hex;
using quil::test::hex;
using quil::test::read_file;

class Identity : public quil::test::ProtectedStorageTest {
 protected:
  // The fixture does not create the Quillbarrow folder, so a first load in an empty setup has to
  // make it as well.
  std::filesystem::path path() { return dir_ / "Quillbarrow/identity.json"; }
  // Opens the file with the protection functions directly, without the identity loader, so tests
  // see the stored JSON itself. On failure it records the error and returns an empty text, since a
  // function with a return value cannot use ASSERT.
  std::string opened_text() {
    auto r = unprotect_with(location_, as_bytes(read_file(path())));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::string(r->begin(), r->end()) : std::string();
  }
  // The version is passed as text so that cases can write forms such as -1 or 1.0. Spacing, key
  // order and the missing final newline matter, because the result is compared byte for byte with
  // what the loader stores.
  static std::string file_text(const std::string& version, const std::string& sign, const std::string& enc) {
    return "{\n  \"version\": " + version + ",\n  \"signSecret\": \"" + sign + "\",\n  \"encSecret\": \"" + enc + "\"\n}";
  }
};

// RFC 8032 test 1 and RFC 7748 section 6.1 (Alice).
const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kSignPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kEncSecretHex = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
const char* kEncPublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// A 32-byte key becomes 43 characters, as 256 bits need 43 groups of 6 and no padding is added.
std::string b64_of_hex(const char* h) { return base64url_encode(from_hex(h)); }

TEST_F(Identity, PublicKeysFollowRfc8032AndRfc7748) {
  Bytes32 seed, enc;
  auto s = from_hex(kSeedHex), e = from_hex(kEncSecretHex);
  // Each constant has 64 hexadecimal digits and so fills its 32-byte array exactly; a longer one
  // would write past the end.
  std::copy(s.begin(), s.end(), seed.begin());
  std::copy(e.begin(), e.end(), enc.begin());
  // The signing seed comes first and the encryption secret second. Both have the same type, so
  // swapping them would compile and show only in the public keys below.
  DeviceIdentity id{Secret32(seed), Secret32(enc)};
  EXPECT_EQ(hex(id.sign_public_key().data(), 32), kSignPublicHex);
  EXPECT_EQ(hex(id.enc_public_key().data(), 32), kEncPublicHex);
  EXPECT_EQ(id.sign_public_key_text(), b64_of_hex(kSignPublicHex));
  EXPECT_EQ(id.sign_public_key_text().size(), 43u);
}

TEST_F(Identity, CreatedOnceThenReloadedWithTheSameKeys) {
  auto created = load_or_create_identity(path());
  ASSERT_TRUE(created.ok()) << created.error().display();
  // Kept from before the second load, to prove at the end that loading protected content does not
  // write to the file.
  const std::string bytes = read_file(path());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Only the owner may read or write the file. The mask removes the file type bits that stat
  // returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = opened_text();
  auto stored = read_stored_identity(text);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->version, 1);
  for (const std::string* secret : {&stored->sign_secret, &stored->enc_secret}) {
    EXPECT_EQ(secret->size(), 43u);
    EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Searches the raw file, not the opened text, for the encoded secret.
    EXPECT_EQ(bytes.find(*secret), std::string::npos) << "secret in the clear";
  }
  EXPECT_EQ(text, file_text("1", stored->sign_secret, stored->enc_secret));
  // Ties the keys returned by the first call to those on disk, so an identity that was returned
  // but stored differently would fail here.
  EXPECT_EQ(base64url_encode(created->sign_seed().span()), stored->sign_secret);
  EXPECT_EQ(base64url_encode(created->enc_secret().span()), stored->enc_secret);

  auto again = load_or_create_identity(path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->sign_public_key(), created->sign_public_key());
  EXPECT_EQ(again->enc_public_key(), created->enc_public_key());
  EXPECT_EQ(read_file(path()), bytes) << "protected content is never rewritten";
}

TEST_F(Identity, PlainFileLoadsWithItsKeysAndIsThenProtected) {
  // Uses known keys in plain JSON, so the public keys checked below show that the loader took
  // these secrets and did not create new ones.
  dir_.write("Quillbarrow/identity.json", file_text("1", b64_of_hex(kSeedHex), b64_of_hex(kEncSecretHex)));
  auto id = load_or_create_identity(path());
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_EQ(hex(id->sign_public_key().data(), 32), kSignPublicHex);
  EXPECT_EQ(hex(id->enc_public_key().data(), 32), kEncPublicHex);
  const std::string bytes = read_file(path());
  EXPECT_FALSE(is_plain_json(as_bytes(bytes)));
  EXPECT_EQ(bytes.find(b64_of_hex(kSeedHex)), std::string::npos);
  // Protecting the file must keep the JSON text exactly, as the plain input was already in the
  // layout the loader writes.
  EXPECT_EQ(opened_text(), file_text("1", b64_of_hex(kSeedHex), b64_of_hex(kEncSecretHex)));
  // The second load reads the protected form, which shows that the conversion did not lose the
  // keys.
  auto again = load_or_create_identity(path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->sign_public_key(), id->sign_public_key());
}

TEST_F(Identity, FileWithAnExtraKeyLoads) {
  // Apart from the extra key with nested content, the known keys come in reverse order and on one
  // line, so loading must not depend on the layout.
  const std::string text = "{\"comment\": {\"a\": [1, 2]}, \"encSecret\": \"" + b64_of_hex(kEncSecretHex) +
                           "\", \"signSecret\": \"" + b64_of_hex(kSeedHex) + "\", \"version\": 1}";
  dir_.write("Quillbarrow/identity.json", text);
  auto id = load_or_create_identity(path());
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_EQ(hex(id->enc_public_key().data(), 32), kEncPublicHex);
}

TEST_F(Identity, BadFilesFailInTheOrderOfTheChecksAndStayUnchanged) {
  const std::string good_sign = b64_of_hex(kSeedHex), good_enc = b64_of_hex(kEncSecretHex);
  // Correct base64url for 31 bytes, so it passes decoding and fails only on the length.
  const std::string short_key = base64url_encode(std::vector<std::uint8_t>(31, 1));
  // The expected errors fix the order of the checks: JSON shape, then version, then signSecret,
  // then encSecret. Version 2 is well-formed and gives a Protocol error even with unusable
  // secrets, while 256, -1 and 1.0 already fail as Json. Where both secrets are bad, each is bad
  // in a different way, so the message tells which was looked at first.
  struct Case {
    const char* what;
    std::string content;
    quil::ErrorKind kind;
    std::string text;  // checked when not empty
  } cases[] = {
      {"version 2", file_text("2", good_sign, good_enc), quil::ErrorKind::Protocol, "unsupported identity version 2"},
      {"version 2 with bad secrets", file_text("2", "=", "="), quil::ErrorKind::Protocol,
       "unsupported identity version 2"},
      {"version 256", file_text("256", good_sign, good_enc), quil::ErrorKind::Json, ""},
      {"version -1", file_text("-1", good_sign, good_enc), quil::ErrorKind::Json, ""},
      {"version 1.0", file_text("1.0", good_sign, good_enc), quil::ErrorKind::Json, ""},
      {"version twice", "{\"version\": 1, \"version\": 1, \"signSecret\": \"" + good_sign + "\", \"encSecret\": \"" + good_enc + "\"}",
       quil::ErrorKind::Json, ""},
      {"missing encSecret", "{\"version\": 1, \"signSecret\": \"" + good_sign + "\"}", quil::ErrorKind::Json, ""},
      {"null secret", "{\"version\": 1, \"signSecret\": null, \"encSecret\": \"" + good_enc + "\"}", quil::ErrorKind::Json, ""},
      {"sign padded", file_text("1", good_sign + "=", good_enc), quil::ErrorKind::Crypto, "invalid base64url"},
      {"sign with +", file_text("1", "+" + good_sign.substr(1), good_enc), quil::ErrorKind::Crypto, "invalid base64url"},
      {"sign with /", file_text("1", "/" + good_sign.substr(1), good_enc), quil::ErrorKind::Crypto, "invalid base64url"},
      {"sign 31 bytes", file_text("1", short_key, good_enc), quil::ErrorKind::Crypto, "expected 32 bytes"},
      {"sign empty", file_text("1", "", good_enc), quil::ErrorKind::Crypto, "expected 32 bytes"},
      {"enc bad, sign good", file_text("1", good_sign, short_key), quil::ErrorKind::Crypto, "expected 32 bytes"},
      {"both bad: sign first", file_text("1", good_sign + "=", short_key), quil::ErrorKind::Crypto, "invalid base64url"},
      {"both bad: sign first (2)", file_text("1", short_key, good_enc + "="), quil::ErrorKind::Crypto, "expected 32 bytes"},
      {"protected garbage", "QBDP\x01 not a real blob at all, far too short", quil::ErrorKind::Io, ""},
  };
  for (const auto& c : cases) {
    // Replaces the file left by the previous case, so each load starts from exactly this content.
    dir_.write("Quillbarrow/identity.json", c.content);
    auto r = load_or_create_identity(path());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
    EXPECT_EQ(read_file(path()), c.content) << c.what << ": a damaged file is never replaced";
  }
  dir_.write("Quillbarrow/identity.json", file_text("2", good_sign, good_enc));
  // display() puts the error kind in front of the message, while text() in the loop above gives
  // the message alone.
  EXPECT_EQ(load_or_create_identity(path()).error().display(), "protocol error: unsupported identity version 2");
}

TEST_F(Identity, ProtectedFileOfAnotherMachineFailsWithIo) {
  ASSERT_TRUE(load_or_create_identity(path()).ok());
  const std::string bytes = read_file(path());
  // Only the content of the identifier file changes. The protection key file stays in place, so
  // the failure shows that the machine identifier takes part in opening the data.
  dir_.write("machine-id", "some-other-machine\n");
  auto r = load_or_create_identity(path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), quil::ErrorKind::Io);
  EXPECT_EQ(read_file(path()), bytes);
}

TEST_F(Identity, DirectoryInPlaceOfTheFileFailsAndCreatesNothing) {
  // Creates a folder that is itself named identity.json, so the path exists but cannot be read as
  // a file.
  std::filesystem::create_directories(path());
  auto r = load_or_create_identity(path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), quil::ErrorKind::Io);
  // A failed load must not leave a temporary file beside the target either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quillbarrow/identity.tmp"));
}

TEST_F(Identity, FailedCreationLeavesNoIdentity) {
  // A plain file stands where the parent folder would be, so neither the folder nor the identity
  // inside it can be created.
  dir_.write("blocker", "a file where the folder should be");
  auto r = load_or_create_identity(dir_ / "blocker/identity.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), quil::ErrorKind::Io);
  // For a path that leads through a plain file, exists returns false and does not throw.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "blocker/identity.json"));
}

}  // namespace
