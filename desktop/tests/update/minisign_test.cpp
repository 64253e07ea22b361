/*
 * Checks minisign signature verification against keys and signatures made by the real tool. A
 * signature travels as base64 of its whole document, so the helpers unwrap it into lines, swap one
 * and wrap it again to build damaged variants. Each table row then goes through check_in_pieces,
 * where a parse failure and a failed check come back as the same kind of Outcome, and a fragment
 * of the error text tells which refusal occurred.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

namespace quil::desktop::update {
namespace {

using quil::desktop::test::base64;
using quil::desktop::test::make_signing_key;
using quil::desktop::test::sign_file;
using quil::desktop::test::unbase64;

std::vector<std::string> lines_of(const std::string& sig_setting) {
  std::string doc = unbase64(sig_setting);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < doc.size()) {
    auto nl = doc.find('\n', start);
    lines.push_back(doc.substr(start, nl - start));
    // A last line without a newline leaves nl at npos, and substr has already taken the rest.
    // Stopping here matters because npos + 1 wraps to 0 and the loop would start over.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string line_of(const std::string& sig_setting, std::size_t index) {
  return lines_of(sig_setting).at(index);
}

// The signature document with one line replaced.
std::string with_line(const std::string& sig_setting, std::size_t index, const std::string& line) {
  auto lines = lines_of(sig_setting);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}

Outcome<void> check_in_pieces(const std::string& key, const std::string& sig, const std::string& bytes) {
  auto k = parse_public_key(key);
  if (!k) return failed(k.error());
  auto s = parse_signature(sig);
  if (!s) return failed(s.error());
  SignatureCheck check(k.value(), s.value());
  // 300000 bytes give 73 pieces of 4093 and a last one of 1211, since substr clamps at the end, so
  // the check must carry its state across uneven pieces.
  for (std::size_t at = 0; at < bytes.size(); at += 4093) check.update(std::string_view(bytes).substr(at, 4093));
  return check.finish();
}

TEST(Minisign, SignaturesOfTheToolAreCheckedWholeAndRefusedOnAnyChange) {
  quil::test::TempDir tmp;
  auto key = make_signing_key(tmp.path(), "release");
  auto other = make_signing_key(tmp.path(), "other");
  std::string bytes(300000, '\0');
  // The low byte of i * 131 alone repeats every 256 positions; mixing in i >> 7 makes neighbouring
  // blocks differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  const auto file = tmp.write("quillbarrow", bytes);
  const std::string prehashed = sign_file(key, file, false);
  const std::string legacy = sign_file(key, file, true);
  const std::string by_other = sign_file(other, file, false);

  std::string tampered = bytes;
  tampered[123456] ^= 0x01;
  // Another key's signature presented under this key's id.
  std::string forged_line = unbase64(line_of(by_other, 1));
  // Decoded, the line holds 2 algorithm bytes, 8 key id bytes and 64 signature bytes. With the id
  // swapped the key id comparison passes, so the refusal has to come from the signature itself.
  forged_line.replace(2, 8, unbase64(line_of(prehashed, 1)).substr(2, 8));
  const std::string forged = with_line(by_other, 1, base64(forged_line));

  struct Case {
    const char* what;
    std::string key;
    std::string sig;
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // The unknown algorithm row keeps the 74-byte length of a real line, so its first two bytes
  // decide the outcome.
  const std::vector<Case> cases = {
      {"prehashed", key.setting, prehashed, bytes, nullptr},
      {"legacy, over the file itself", key.setting, legacy, bytes, nullptr},
      {"the key file's own text as the key", quil::test::read_file(key.public_file), prehashed, bytes, nullptr},
      {"an empty key", base64(""), prehashed, bytes, "public key"},
      {"one byte changed", key.setting, prehashed, tampered, "does not match"},
      {"one byte changed, legacy", key.setting, legacy, tampered, "does not match"},
      {"one byte missing", key.setting, prehashed, bytes.substr(1), "does not match"},
      {"signed with another key", key.setting, by_other, bytes, "another key"},
      {"another key's signature under this key's id", key.setting, forged, bytes, "does not match"},
      {"trusted comment changed", key.setting, with_line(prehashed, 2, "trusted comment: timestamp:0"), bytes,
       "trusted comment"},
      {"not base64", key.setting, "%%%", bytes, "could not be read"},
      {"not a signature document", key.setting, base64("hello\nworld\n"), bytes, "could not be read"},
      {"unknown algorithm", key.setting,
       with_line(prehashed, 1, base64("Ex" + std::string(72, 'a'))), bytes, "unknown algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_in_pieces(c.key, c.sig, c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace quil::desktop::update
