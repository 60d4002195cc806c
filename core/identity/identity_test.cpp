/*
 * Exercises how a device identity is created, loaded, replaced, stripped of its ID and used to
 * sign, together with the stores beneath it. Most tests put seeds, records or errors into two
 * in-memory stores, call a procedure, then check the identity, what the stores now hold and how
 * often they were called. The file-backed stores run against real temporary folders, as
 * permissions and file contents matter there. The selection tests set up a system vault beside a
 * key file and check, across successive calls on one store, which of them holds the key.
 */
#include "core/identity/identity.h"
#include "core/base/base64.h"
#include "core/base/log.h"
#include "core/identity/config.h"
#include "core/identity/key_store.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ondix::identity {
namespace {

namespace fs = std::filesystem;

// Stands in for the credential store. A test plants or reads the secret directly and sets an error
// to make the next calls fail, so it can tell a failing store from an empty one.
class MemoryKeyStore : public KeyStore {
 public:
  // A plain vector rather than SecretBytes, so that a test can compare it and can plant a secret
  // of the wrong length.
  std::optional<std::vector<std::uint8_t>> secret;
  std::optional<IdentityError> fail_get, fail_set;
  int sets = 0;
  Result<std::optional<SecretBytes>, IdentityError> get() override {
    // The error comes before the lookup, so a failing store reports it even while it holds a
    // secret.
    if (fail_get) return err(*fail_get);
    if (!secret) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(SecretBytes(std::span<const std::uint8_t>(*secret)));
  }
  Result<void, IdentityError> set(std::span<const std::uint8_t> s) override {
    if (fail_set) return err(*fail_set);
    // Counts successful writes only: a refused set leaves both the counter and the old secret as
    // they were.
    ++sets;
    secret.emplace(s.begin(), s.end());
    return {};
  }
  Result<void, IdentityError> remove() override {
    // Resetting an empty optional does nothing, which meets the interface's rule that removing a
    // missing entry succeeds.
    secret.reset();
    return {};
  }
};

class MemoryRecords : public DeviceRecordStore {
 public:
  std::optional<DeviceRecord> record;
  std::optional<IdentityError> fail_load, fail_save;
  int loads = 0, saves = 0;
  Result<std::optional<DeviceRecord>, IdentityError> load() override {
    // Counted before the failure check, so `loads` counts attempts, while `saves` further down
    // counts only the saves that went through. A test that expects 0 loads therefore proves that
    // the record was not even asked for.
    ++loads;
    if (fail_load) return err(*fail_load);
    return record;
  }
  Result<void, IdentityError> save(const DeviceRecord& r) override {
    if (fail_save) return err(*fail_save);
    ++saves;
    record = r;
    return {};
  }
};

// A fresh folder per instance, deleted with its contents when the test's scope ends, also when a
// failed ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ondix-identity-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::uint8_t> seed_of(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

// Expects a 32-byte seed: from_seed gives nullopt for other lengths and the result is dereferenced
// unchecked. The key is returned by value because public_key() refers into a temporary that dies
// with the statement.
PublicKey public_of(const std::vector<std::uint8_t>& seed) {
  return SigningKey::from_seed(seed)->public_key();
}

// An ID has exactly nine digits, so both ends are accepted and their outer neighbours refused.
TEST(DeviceIdRule, Bounds) {
  EXPECT_TRUE(is_valid_device_id(100000000));
  EXPECT_TRUE(is_valid_device_id(999999999));
  EXPECT_FALSE(is_valid_device_id(99999999));
  EXPECT_FALSE(is_valid_device_id(1000000000));
  EXPECT_FALSE(is_valid_device_id(0));
}

TEST(Base64, StrictDecoding) {
  // These bytes split into the six-bit groups 62, 63, 60 and 1, which gives "+/8B". The first two
  // are the digits on which the standard and URL alphabets differ.
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x01};
  EXPECT_EQ(base64_encode(bytes), "+/8B");
  EXPECT_EQ(*base64_decode("+/8B"), bytes);
  EXPECT_EQ(*base64_decode("AA=="), std::vector<std::uint8_t>{0});
  EXPECT_FALSE(base64_decode("AA"));    // padding missing
  EXPECT_FALSE(base64_decode("AB=="));  // non-zero trailing bits
  EXPECT_FALSE(base64_decode("AA=A"));
  EXPECT_FALSE(base64_decode("-_8B"));  // URL alphabet
  EXPECT_FALSE(base64_decode("AA== "));
}

TEST(Record, WritesPrettyInOrderWithoutTrailingNewline) {
  // The layout is compared byte for byte: two-space indent, fixed member order and no newline at
  // the end.
  DeviceRecord r{DeviceId{123456789}, std::vector<std::uint8_t>(32, 0), "Meu PC"};
  EXPECT_EQ(serialize_device_record(r), "{\n  \"device_id\": 123456789,\n  \"public_key\": \"" +
                                            base64_encode(r.public_key) +
                                            "\",\n  \"name\": \"Meu PC\"\n}");
  r.device_id.reset();
  EXPECT_NE(serialize_device_record(r).find("\"device_id\": null"), std::string::npos);
  auto back = parse_device_record(serialize_device_record(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(Record, ReaderCases) {
  const std::string key = base64_encode(std::vector<std::uint8_t>(32, 7));
  // The cases fix what the reader tolerates: members in another order, an unknown member, a
  // missing or null ID, the positional array form, and white space after the value. It refuses a
  // missing key or name, a repeated member, an ID that is out of range or quoted, bad base64 and
  // other trailing text. "AAAA" is valid base64 for three bytes, so it parses; "AAA" lacks its
  // padding and does not.
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"name":"a","public_key":")" + key + R"(","device_id":123456789})", true, 123456789},
      {R"({"public_key":")" + key + R"(","name":"a"})", true, std::nullopt},  // id missing
      {R"({"device_id":null,"public_key":")" + key + R"(","name":"a","x":[1,{}]})", true,
       std::nullopt},
      {R"([123456789,")" + key + R"(","a"])", true, 123456789},
      {R"({"device_id":123456789,"name":"a"})", false, {}},
      {R"({"device_id":123456789,"public_key":")" + key + R"("})", false, {}},
      {R"({"device_id":12345,"public_key":")" + key + R"(","name":"a"})", false, {}},
      {R"({"device_id":"123456789","public_key":")" + key + R"(","name":"a"})", false, {}},
      {R"({"name":"a","name":"b","public_key":")" + key + R"("})", false, {}},
      {R"({"public_key":"AAAA","name":"a"})", true, std::nullopt},  // short key: a mismatch later
      {R"({"public_key":"AAA","name":"a"})", false, {}},
      {R"({"public_key":")" + key + R"(","name":"a"} x)", false, {}},
      {R"({"public_key":")" + key +
           R"(","name":"a"}  )"
           "\n",
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_device_record(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(r->device_id ? std::optional(r->device_id->value) : std::nullopt, c.id) << c.text;
    }
  }
  // One above the highest valid ID. The error must be exactly the device-ID rule's text, with no
  // position added.
  auto bad =
      parse_device_record(R"({"device_id":1000000000,"public_key":")" + key + R"(","name":"a"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kInvalidDeviceIdText);
}

TEST(Names, Sanitize) {
  EXPECT_EQ(sanitize_device_name("\tMeu PC  "), "Meu PC");
  // A control character inside the name is dropped, not turned into a space, so the two words
  // join.
  EXPECT_EQ(sanitize_device_name("Meu\tPC"), "MeuPC");
  EXPECT_EQ(sanitize_device_name(" \x01\x7f "), std::nullopt);
  // The limit is 64 characters.
  EXPECT_EQ(sanitize_device_name(std::string(70, 'a')), std::string(64, 'a'));
  // The cut leaves a space at the end, which goes too.
  EXPECT_EQ(sanitize_device_name(std::string(63, 'a') + " b"), std::string(63, 'a'));
  // Characters, not bytes: 64 two-byte letters are kept whole.
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "é";
  // Each letter takes two bytes in UTF-8, so the 64 that remain of the 70 make 128 bytes.
  EXPECT_EQ(sanitize_device_name(accents)->size(), 128u);
  EXPECT_EQ(sanitize_device_name("\xc2\xa0nome\xe3\x80\x80"), "nome");  // NBSP, ideographic space
  EXPECT_EQ(device_name_or_default("   "), "Computador");
  EXPECT_EQ(device_name_from_host(std::string("estacao.local")), "estacao");
  // The suffix is matched with its case, so ".LOCAL" stays part of the name.
  EXPECT_EQ(device_name_from_host(std::string("estacao.LOCAL")), "estacao.LOCAL");
  EXPECT_EQ(device_name_from_host(std::nullopt), "Computador");
  // Removing the suffix leaves nothing, which falls back to the default just as a failed query
  // does.
  EXPECT_EQ(device_name_from_host(std::string(".local")), "Computador");
}

TEST(Load, EmptyStoresCreateKeyAndRecord) {
  MemoryKeyStore keys;
  MemoryRecords records;
  auto id = load_or_create_identity(keys, records);
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(keys.secret);
  EXPECT_EQ(keys.secret->size(), 32u);
  ASSERT_TRUE(records.record);
  EXPECT_FALSE(records.record->device_id);
  // Compared with the function's result and not a literal, because the default depends on the host
  // that runs the test.
  EXPECT_EQ(records.record->name, default_device_name());
  const auto& pk = id->key.public_key();
  EXPECT_EQ(records.record->public_key, std::vector<std::uint8_t>(pk.begin(), pk.end()));
}

TEST(Load, CorruptSecretReadsNoRecord) {
  // One byte too few and one too many: the length must be exact, so a longer secret is not cut to
  // fit.
  for (std::size_t n : {31u, 33u}) {
    MemoryKeyStore keys;
    keys.secret = std::vector<std::uint8_t>(n, 1);
    MemoryRecords records;
    auto id = load_or_create_identity(keys, records);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, IdentityError::Kind::CorruptKey);
    // No load and no save shows that the key is checked before the record is touched, so a corrupt
    // key cannot cost the user the stored ID and name.
    EXPECT_EQ(records.loads, 0);
    EXPECT_EQ(records.saves, 0);
  }
}

TEST(Load, VaultErrorIsNeverNoEntry) {
  MemoryKeyStore keys;
  keys.fail_get = IdentityError{IdentityError::Kind::VaultUnavailable, "bloqueado", {}, 0};
  MemoryRecords records;
  auto id = load_or_create_identity(keys, records);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "cofre do sistema indisponível: bloqueado");
  // Taking the error for an empty store would generate a new key and write it over the one that is
  // merely locked.
  EXPECT_EQ(keys.sets, 0);
}

TEST(Load, RecordDecisions) {
  const auto seed = seed_of(3);
  const auto pk = public_of(seed);
  const std::vector<std::uint8_t> own(pk.begin(), pk.end());
  // The record is kept as it is only when its public key matches the stored seed and its name is
  // already clean. With another key, or one of the wrong length, the ID is dropped but the name
  // survives, since the ID belongs to the key it was issued for. A name with nothing left after
  // cleaning becomes the default while the ID stays.
  struct Case {
    DeviceRecord stored;
    std::optional<std::uint64_t> want_id;
    std::string want_name;
    bool rewritten;
  } cases[] = {
      {{DeviceId{123456789}, own, "\tMeu PC  "}, 123456789, "Meu PC", true},
      {{DeviceId{123456789}, own, "Meu PC"}, 123456789, "Meu PC", false},
      {{DeviceId{123456789}, std::vector<std::uint8_t>(32, 9), "Meu PC"},
       std::nullopt,
       "Meu PC",
       true},
      {{DeviceId{123456789}, std::vector<std::uint8_t>(3, 9), "Meu PC"},
       std::nullopt,
       "Meu PC",
       true},
      {{DeviceId{123456789}, own, " \x01 "}, 123456789, default_device_name(), true},
  };
  for (const auto& c : cases) {
    MemoryKeyStore keys;
    keys.secret = seed;
    MemoryRecords records;
    records.record = c.stored;
    auto id = load_or_create_identity(keys, records);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->device_id ? std::optional(id->device_id->value) : std::nullopt, c.want_id);
    EXPECT_EQ(id->name, c.want_name);
    EXPECT_EQ(records.saves, c.rewritten ? 1 : 0);
    // What was saved has to equal the identity in memory, or the next start would find a
    // difference and rewrite the record again.
    if (c.rewritten) {
      EXPECT_EQ(*records.record, device_record_from_identity(*id));
    }
    // The seed was already there, so even a mismatched record must not lead to a new key.
    EXPECT_EQ(keys.sets, 0);
  }
}

TEST(Load, InvalidRecordFileIsLeftAlone) {
  TempDir dir;
  const auto path = dir.path / "dispositivo.json";
  // The JSON is well formed, but the ID 12345 is below the nine-digit range, so the record as a
  // whole is invalid.
  const std::string text = R"({"device_id":12345,"public_key":"AAAA","name":"x"})";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the load reads it.
  std::ofstream(path) << text;
  MemoryKeyStore keys;
  keys.secret = seed_of(1);
  DeviceRecordFile file(path);
  auto id = load_or_create_identity(keys, file);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, IdentityError::Kind::RecordInvalid);
  EXPECT_NE(id.error().text().find(path.string()), std::string::npos);
  std::stringstream now;
  now << std::ifstream(path).rdbuf();
  // An unreadable record is reported and left byte for byte as it was, not replaced by a fresh
  // one.
  EXPECT_EQ(now.str(), text);
}

TEST(RecordFile, SaveCreatesFoldersAndRoundTrips) {
  TempDir dir;
  DeviceRecordFile file(dir.path / "perfil-a" / "dispositivo.json");
  auto missing = file.load();
  ASSERT_TRUE(missing);
  // A missing file is a successful load without a record; errors are kept for files that exist but
  // cannot be used.
  EXPECT_FALSE(missing->has_value());
  DeviceRecord r{DeviceId{555555555}, std::vector<std::uint8_t>(32, 5), "Sala"};
  ASSERT_TRUE(file.save(r));
  EXPECT_FALSE(fs::exists(dir.path / "perfil-a" / "dispositivo.json.tmp"));
  auto back = file.load();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, r);
}

TEST(RecordFile, UnwritableFolderIsRecordIo) {
  TempDir dir;
  // A regular file stands where the parent folder should be, so creating the folder fails for
  // every user, root included, which permission bits would not ensure.
  std::ofstream(dir.path / "arquivo") << "x";
  DeviceRecordFile file(dir.path / "arquivo" / "dispositivo.json");
  auto saved = file.save(DeviceRecord{std::nullopt, std::vector<std::uint8_t>(32), "a"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, IdentityError::Kind::RecordIo);
}

TEST(Replace, NewKeyClearsIdAndKeepsName) {
  MemoryKeyStore keys;
  keys.secret = seed_of(4);
  MemoryRecords records;
  auto id = load_or_create_identity(keys, records);
  ASSERT_TRUE(id);
  id->device_id = DeviceId{123456789};
  // A copy is needed: public_key() returns a reference into the identity, and the replacement
  // overwrites what it refers to.
  const auto old_pk = id->key.public_key();
  ASSERT_TRUE(replace_device_key(*id, keys, records));
  EXPECT_NE(id->key.public_key(), old_pk);
  EXPECT_FALSE(id->device_id);
  // The vault and the identity must hold the same seed, otherwise the next start would load a
  // different key from the one in use.
  EXPECT_EQ(*keys.secret, std::vector<std::uint8_t>(id->key.seed().begin(), id->key.seed().end()));
  EXPECT_FALSE(records.record->device_id);
}

TEST(Replace, FailedStoreKeepsOldKey) {
  MemoryKeyStore keys;
  keys.secret = seed_of(4);
  MemoryRecords records;
  auto id = load_or_create_identity(keys, records);
  ASSERT_TRUE(id);
  const auto old_pk = id->key.public_key();
  // Set after the load so that only the replacement meets it. The new seed has to be stored before
  // the identity changes; in the other order, a refused write would leave a key in memory that is
  // lost at exit.
  keys.fail_set = IdentityError{IdentityError::Kind::VaultFailure, "x", {}, 0};
  EXPECT_FALSE(replace_device_key(*id, keys, records));
  EXPECT_EQ(id->key.public_key(), old_pk);
}

TEST(Forget, ClearsInMemoryEvenWhenSaveFails) {
  MemoryKeyStore keys;
  keys.secret = seed_of(4);
  MemoryRecords records;
  auto id = load_or_create_identity(keys, records);
  ASSERT_TRUE(id);
  id->device_id = DeviceId{123456789};
  // Set only now because the load above starts without a record and may have to save one.
  records.fail_save = IdentityError{IdentityError::Kind::RecordIo, "disco cheio", "p", 0};
  EXPECT_FALSE(forget_device_id(*id, records));
  EXPECT_FALSE(id->device_id);
}

TEST(Signing, ChecksAndPayloads) {
  MemoryKeyStore keys;
  keys.secret = seed_of(8);
  MemoryRecords records;
  auto id = load_or_create_identity(keys, records);
  ASSERT_TRUE(id);
  // Lengths on both sides of the accepted range, 16 to 64 bytes inclusive.
  std::vector<std::uint8_t> nonce15(15, 1), nonce16(16, 1), nonce64(64, 1), nonce65(65, 1);
  // No ID wins over a bad nonce length.
  auto r = sign_auth_challenge(*id, nonce15);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dispositivo ainda não registrado");
  id->device_id = DeviceId{123456789};
  for (auto* n : {&nonce15, &nonce65}) {
    auto bad = sign_auth_challenge(*id, *n);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "desafio inválido: nonce com " + std::to_string(n->size()) + " bytes");
  }
  for (auto* n : {&nonce16, &nonce64}) {
    auto ok = sign_auth_challenge(*id, *n);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->protocol_version, 1u);
    EXPECT_EQ(ok->device_id.value, 123456789u);
    const auto payload = auth_signing_payload(*n);
    // The payload is a 21-byte prefix followed by the nonce, so a 16-byte nonce gives 37 bytes and
    // a 64-byte one gives 85.
    EXPECT_EQ(payload.size(), n->size() + 21);
    // Rebuilds the payload and verifies it with the public key alone, as the receiver of the
    // answer would; libsodium returns 0 for a valid signature.
    EXPECT_EQ(crypto_sign_ed25519_verify_detached(ok->signature.data(), payload.data(),
                                                  payload.size(), id->key.public_key().data()),
              0);
  }
  std::array<std::uint8_t, 16> user{};
  user.fill(0xAB);
  std::vector<std::uint8_t> nonce32(32, 2);
  const auto link = link_signing_payload(nonce32, user, DeviceId{123456789});
  // 21 bytes of prefix, 32 of nonce, 16 of user ID and 8 of device ID make 77.
  ASSERT_EQ(link.size(), 77u);
  EXPECT_TRUE(std::equal(link.begin(), link.begin() + 21, config::kLinkSigningPrefix.begin()));
  // 123456789 is 0x075BCD15, written as a 64-bit big-endian number, hence the four leading zeros.
  const std::uint8_t tail[8] = {0, 0, 0, 0, 0x07, 0x5B, 0xCD, 0x15};
  EXPECT_TRUE(std::equal(link.end() - 8, link.end(), tail));
  auto sig = sign_link_challenge(*id, nonce32, user);
  ASSERT_TRUE(sig);
  EXPECT_EQ(crypto_sign_ed25519_verify_detached(sig->data(), link.data(), link.size(),
                                                id->key.public_key().data()),
            0);
  // One key signs both kinds of challenge. Distinct prefixes keep a signature made for a login
  // from passing as one made for linking, and the reverse.
  EXPECT_NE(config::kAuthSigningPrefix, config::kLinkSigningPrefix);
}

// -- key stores --------------------------------------------------------------------------------

TEST(FileKeyStore, RoundTripModeAndMissing) {
  TempDir dir;
  FileKeyStore store(dir.path / "sub" / "device-key.key");
  auto none = store.get();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const auto seed = seed_of(6);
  ASSERT_TRUE(store.set(seed));
  struct stat st {};
  ASSERT_EQ(stat(store.path().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries. Only the owner may read or write
  // the seed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = store.get();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), (*got)->data()));
  ASSERT_TRUE(store.remove());
  ASSERT_TRUE(store.remove());  // a missing entry counts as success
  EXPECT_FALSE(store.get()->has_value());
}

TEST(FileKeyStore, OpenPermissionsAreAnError) {
  TempDir dir;
  FileKeyStore store(dir.path / "k.key");
  ASSERT_TRUE(store.set(seed_of(1)));
  // Gives group and others read access. The store must then answer with an error and not with "no
  // entry", which would make the caller generate a new key.
  chmod(store.path().c_str(), 0644);
  auto got = store.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IdentityError::Kind::VaultFailure);
}

// Joins a fake vault, a key file and the note "k.armazenamento" behind the selecting store. The
// callback keeps `this`, so an instance must stay where it was built. `dir` is declared first and
// is thus destroyed last, after the store that uses it.
struct Selection {
  TempDir dir;
  MemoryKeyStore* vault = nullptr;
  bool absent = false;
  std::unique_ptr<KeyStore> store;
  Selection() {
    auto v = std::make_unique<MemoryKeyStore>();
    // Taken before the move below: the selecting store owns the vault, and this pointer is only
    // valid while `store` lives.
    vault = v.get();
    store =
        make_selecting_key_store(std::move(v), std::make_unique<FileKeyStore>(dir.path / "k.key"),
                                 dir.path / "k.armazenamento", [this] { return absent; });
  }
};

TEST(KeySelection, VaultWhenPresentAndItStaysChosen) {
  Selection s;
  // Storing the first key settles the choice, which the rest of the test then tries to upset.
  ASSERT_TRUE(s.store->set(seed_of(1)));
  EXPECT_TRUE(s.vault->secret);
  EXPECT_FALSE(fs::exists(s.dir.path / "k.key"));
  // Later the Secret Service disappears: that is an error of the vault, not a new file key.
  s.absent = true;
  s.vault->fail_get = IdentityError{IdentityError::Kind::VaultUnavailable, "sem barramento", {}, 0};
  auto got = s.store->get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IdentityError::Kind::VaultUnavailable);
}

TEST(KeySelection, FileOnlyWhenNoSecretServiceAtCreationAndThenAlways) {
  Selection s;
  s.absent = true;
  auto none = s.store->get();
  ASSERT_TRUE(none);
  // With no key anywhere and no Secret Service, the answer is "no entry" and not an error, so that
  // the caller goes on to create a key.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(s.store->set(seed_of(2)));
  EXPECT_TRUE(fs::exists(s.dir.path / "k.key"));
  EXPECT_FALSE(s.vault->secret);
  // A Secret Service that appears later does not take over the existing key.
  s.absent = false;
  auto got = s.store->get();
  ASSERT_TRUE(got && got->has_value());
  // The first byte of seed_of(2), so the key came from the file and the vault, now present, was
  // not preferred.
  EXPECT_EQ((**got)[0], 2);
}

TEST(KeySelection, FailingVaultIsNotTreatedAsAbsent) {
  Selection s;
  // `absent` stays false here: the service is there but locked, which must not open the way to the
  // file.
  s.vault->fail_get = IdentityError{IdentityError::Kind::VaultUnavailable, "bloqueado", {}, 0};
  MemoryRecords records;
  auto id = load_or_create_identity(*s.store, records);
  ASSERT_FALSE(id);
  EXPECT_FALSE(fs::exists(s.dir.path / "k.key"));
}

// Only a Secret Service that has no collection for the key, and would make none, gives the new
// key to the file; a refusal, a failure or no answer stays an error of the vault.
TEST(KeySelection, OnlyAVaultWithoutACollectionGivesTheNewKeyToTheFile) {
  for (const auto kind : {IdentityError::Kind::VaultNoCollection, IdentityError::Kind::VaultFailure,
                          IdentityError::Kind::VaultUnavailable}) {
    Selection s;
    // Only writing fails. Reading still reports an empty vault, so the load goes on to generate a
    // key and meets this error when it stores it.
    s.vault->fail_set = IdentityError{kind, "x", {}, 0};
    MemoryRecords records;
    auto id = load_or_create_identity(*s.store, records);
    if (kind != IdentityError::Kind::VaultNoCollection) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().kind, kind);
      EXPECT_FALSE(fs::exists(s.dir.path / "k.key"));
      continue;
    }
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(fs::exists(s.dir.path / "k.key"));
    // The file stays the store, also once the Secret Service could take the key.
    s.vault->fail_set.reset();
    auto again = load_or_create_identity(*s.store, records);
    ASSERT_TRUE(again);
    // The same public key on a second load shows that the seed was read back from the file and not
    // generated anew.
    EXPECT_EQ(again->key.public_key(), id->key.public_key());
    EXPECT_FALSE(s.vault->secret);
  }
}

// Where the note says that the Secret Service holds the key, a service without the collection
// has the key out of reach: a new key (a replacement asked for, or the key missing there) is
// its error, never a key file that would take the profile's key over for good.
TEST(KeySelection, WithTheNoteAVaultWithoutACollectionIsUnavailableAndNoFileIsMade) {
  Selection s;
  MemoryRecords records;
  auto first = load_or_create_identity(*s.store, records);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(fs::exists(s.dir.path / "k.armazenamento"));
  s.vault->fail_set = IdentityError{IdentityError::Kind::VaultNoCollection, "x", {}, 0};
  auto replaced = replace_device_key(*first, *s.store, records);
  ASSERT_FALSE(replaced);
  // The vault said VaultNoCollection, but the caller gets VaultUnavailable: with the note in
  // place, the missing collection means that an existing key cannot be reached.
  EXPECT_EQ(replaced.error().kind, IdentityError::Kind::VaultUnavailable);
  // Now the vault reads as empty, so a plain load tries to create a key and must end in the same
  // error as the replacement.
  s.vault->secret.reset();
  auto later = load_or_create_identity(*s.store, records);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, IdentityError::Kind::VaultUnavailable);
  EXPECT_FALSE(fs::exists(s.dir.path / "k.key"));
}

TEST(KeySelection, AKeyFoundInTheVaultWithoutTheNoteIsPinnedThere) {
  Selection s;
  // Planted directly and not through the store's set, so no note has been written yet.
  s.vault->secret = seed_of(3);  // the profile folder was made anew: no note
  MemoryRecords records;
  auto first = load_or_create_identity(*s.store, records);
  ASSERT_TRUE(first);
  // Reading a key from the vault is enough to write the note; the error expected below depends on
  // it.
  EXPECT_TRUE(fs::exists(s.dir.path / "k.armazenamento"));
  // A later start without a Secret Service: its error, never a new key in a file.
  s.absent = true;
  s.vault->fail_get = IdentityError{IdentityError::Kind::VaultUnavailable, "sem barramento", {}, 0};
  auto later = load_or_create_identity(*s.store, records);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, IdentityError::Kind::VaultUnavailable);
  EXPECT_FALSE(fs::exists(s.dir.path / "k.key"));
}

TEST(KeySelection, TheLogNamesTheStoreTheNewKeyWentTo) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto& logger = log::get("ondix_core::identity");
  logger.sinks().push_back(sink);
  // Captures `sink` by reference, so after the swap at the end of the loop it reads the new
  // buffer.
  const auto lines = [&] {
    std::string all;
    for (const auto& l : sink->last_formatted()) all += l;
    return all;
  };
  for (const bool absent : {true, false}) {
    Selection s;
    s.absent = absent;
    MemoryRecords records;
    ASSERT_TRUE(load_or_create_identity(*s.store, records));
    const std::string text = lines();
    if (absent) {
      EXPECT_NE(text.find("gravada em arquivo local"), std::string::npos) << text;
      EXPECT_EQ(text.find("gravada no Secret Service"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("gravada no Secret Service"), std::string::npos) << text;
      EXPECT_EQ(text.find("arquivo local"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("cofre"), std::string::npos) << text;
    // A fresh buffer for the second pass; otherwise the lines about the file would still be there
    // and break its checks.
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // The test's sink was appended last, so back() is the one to swap here and to remove at the
    // end, leaving the shared logger as it was.
    logger.sinks().back() = sink;
  }
  logger.sinks().pop_back();
}

}  // namespace
}  // namespace ondix::identity
