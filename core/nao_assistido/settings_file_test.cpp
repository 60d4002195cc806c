/*
 * Exercises the settings file at three levels: parsing and serializing in memory, reading trees
 * built by hand and then spoiled, and storing through the real writer followed by a look at modes,
 * access list and content. Reader and writer tests work in a temporary folder and skip themselves
 * unless run as root, since they depend on file owners. Results are mostly compared as text
 * through error_of, so a refusal for the wrong reason fails too.
 */
#include "core/nao_assistido/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "core/nao_assistido/testing/temp_folder.h"

namespace ondix::nao_assistido {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// An unprivileged user id, used both as a foreign owner and as the reader granted access.
constexpr uid_t kNobody = 65534;

// The seed changes only the salt, which runs from seed to seed + 15; the verifier bytes are 200 to
// 231 each time.
pake::FixedVerifier sample_verifier(std::uint8_t seed) {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(200 + i);
  return {salt, pake::Argon2Params{8, 1, 1}, pake::Key32(std::span<const std::uint8_t, 32>(bytes))};
}

// Flattens the three outcomes into one string, so a single EXPECT_EQ can tell them apart. The
// angle brackets keep the two non-error outcomes distinct from the error texts.
std::string error_of(const ReadResult& r) {
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return std::holds_alternative<Absent>(r) ? "<ausente>" : "<configuração>";
}

TEST(ParseArquivo, TableOfDocuments) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Unknown keys are ignored, and a null verifier or salt is accepted like a missing one. The
  // numeric rows sit just outside their ranges: 256 for a byte, -1 for an id, and 4294967296, one
  // more than 32 bits hold, for the version.
  const Case cases[] = {
      {R"({"versao":1})", ""},
      {R"({"versao":1,"comentario":"x","ids_autorizados":[123456789]})", ""},
      {R"({"versao":1,"verificador":null,"sal_fachada":null})", ""},
      {R"({"versao":2})", "versão 2 desconhecida"},
      {R"({})", "arquivo inválido: missing field `versao`"},
      {R"({"versao":1,"versao":1})", "arquivo inválido: duplicate field `versao`"},
      {R"({"versao":1,"sal_fachada":[1,2,3]})", "arquivo inválido: invalid length 3"},
      {R"({"versao":1,"sal_fachada":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]})",
       "arquivo inválido: invalid value: integer 256"},
      {R"({"versao":1,"ids_autorizados":[-1]})", "arquivo inválido: invalid value: negative"},
      {R"({"versao":1} x)", "arquivo inválido: "},
      {R"({"versao":1,"verificador":{"salt":[1]}})", "arquivo inválido: "},
      {R"({"versao":4294967296})", "arquivo inválido: invalid value: integer 4294967296"},
  };
  for (const auto& c : cases) {
    auto r = parse_arquivo(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<UnattendedConfig>(r)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
      // Only the beginning is compared, so rows that end at "arquivo inválido: " leave the
      // parser's own wording open.
      EXPECT_EQ(std::get<std::string>(r).rfind(c.error, 0), 0u)
          << c.text << " -> " << std::get<std::string>(r);
    }
  }
}

// About 30,000 levels fit in the 64 KiB a settings file may hold: such a file is refused as
// malformed, without reading it by one call per level (which overflows the stack).
TEST(ParseArquivo, DeepNestingWithinTheSizeLimitIsRefused) {
  // Two brackets per level make 60,000 characters, which leaves room for the surrounding keys
  // below 65,536. The four texts put the nesting in the verifier, the ids, an ignored key and a
  // root that is not an object.
  constexpr std::size_t kLevels = 30000;
  const std::string open(kLevels, '['), close(kLevels, ']');
  const std::string texts[] = {
      R"({"versao":1,"verificador":)" + open + close + "}",
      R"({"versao":1,"ids_autorizados":)" + open + close + "}",
      R"({"versao":1,"comentario":)" + open + close + "}",
      "[1," + open + close + "]",
  };
  for (const auto& text : texts) {
    ASSERT_LE(text.size(), 64u * 1024u);
    auto r = parse_arquivo(text);
    // Cut to 40 characters so that a failure does not print tens of thousands of brackets.
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text.substr(0, 40);
    EXPECT_EQ(std::get<std::string>(r).rfind("arquivo inválido: ", 0), 0u)
        << std::get<std::string>(r);
  }
}

TEST(ParseArquivo, WrittenRecordReadsBackTheSame) {
  UnattendedConfig c;
  c.authorised_ids = {123456789, 987654321};
  c.verifier = sample_verifier(1);
  // The 13 elements not given are zero, so the salt still has its full 16 bytes.
  c.facade_salt = Salt16{9, 8, 7};
  const auto text = serialize_arquivo(c);
  // Seed 1 makes the salt start 1,2, which fixes both the key order and the plain number form of
  // the bytes.
  EXPECT_EQ(std::string(text.view()).rfind("{\"versao\":1,\"verificador\":{\"salt\":[1,2,", 0), 0u);
  auto back = parse_arquivo(text.view());
  ASSERT_TRUE(std::holds_alternative<UnattendedConfig>(back));
  const auto& b = std::get<UnattendedConfig>(back);
  EXPECT_EQ(b.authorised_ids, c.authorised_ids);
  ASSERT_TRUE(b.verifier);
  EXPECT_EQ(b.verifier->salt, c.verifier->salt);
  EXPECT_EQ(b.verifier->params, c.verifier->params);
  // Spans have no equality operator, so the bytes are compared one by one.
  EXPECT_TRUE(std::equal(b.verifier->verifier.span().begin(), b.verifier->verifier.span().end(),
                         c.verifier->verifier.span().begin()));
  EXPECT_EQ(b.facade_salt, c.facade_salt);

  // A default record writes every key, with null or an empty list where there is no value.
  UnattendedConfig off;
  EXPECT_EQ(serialize_arquivo(off).view(),
            R"({"versao":1,"verificador":null,"ids_autorizados":[],"sal_fachada":null})");
}

TEST(ProfileName, Rules) {
  EXPECT_TRUE(is_valid_profile_name(""));
  EXPECT_TRUE(is_valid_profile_name("casa_2-B"));
  // 32 and 33 characters lie on either side of the length limit.
  EXPECT_TRUE(is_valid_profile_name(std::string(32, 'a')));
  EXPECT_FALSE(is_valid_profile_name(std::string(33, 'a')));
  for (const char* bad : {"a/b", "..", "a.b", "é", "a b", "a\\b"}) {
    EXPECT_FALSE(is_valid_profile_name(bad)) << bad;
  }
  EXPECT_EQ(config_file_name(std::nullopt), "config.json");
  EXPECT_EQ(config_file_name("casa"), "config-casa.json");
}

// A settings tree as the writer leaves it, built by hand so that each test can spoil one part.
class SettingsTree : public ::testing::Test {
 protected:
  // Also called directly by the table test below to rebuild a deleted tree, so it must not rely on
  // running only once.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (file owners)";
    paths_.base = tmp_.path() / "ondix-viewer";
    std::filesystem::create_directories(paths_.settings_dir());
    // create_directories goes through the umask, so the modes are set explicitly.
    chmod(paths_.base.c_str(), 0755);
    chmod(paths_.settings_dir().c_str(), 0711);
  }
  std::filesystem::path file(const std::string& name = "config.json") const {
    return paths_.settings_dir() / name;
  }
  // The default 0640 is what a file shows once the writer has given it an access list. The chmod
  // follows the write because creation is subject to the umask.
  void put(const std::string& text, const std::string& name = "config.json", mode_t mode = 0640) {
    write_text(file(name), text);
    chmod(file(name).c_str(), mode);
  }

  TempFolder tmp_;
  UnattendedPaths paths_;
};

TEST_F(SettingsTree, MissingFileOrFolderIsAbsent) {
  EXPECT_EQ(error_of(read_unattended_file(paths_, std::nullopt)), "<ausente>");
  // The first check lacked only the file; now the base folder is gone as well, which ends the read
  // at its first step.
  std::filesystem::remove_all(paths_.base);
  EXPECT_EQ(error_of(read_unattended_file(paths_, std::nullopt)), "<ausente>");
}

TEST_F(SettingsTree, SizeBoundIsInclusive) {
  std::string text = R"({"versao":1})";
  // Trailing spaces are valid JSON padding, so the 12-character document grows to exactly 65,536
  // bytes and one more space crosses the limit.
  text.resize(kMaxSettingsBytes, ' ');
  put(text);
  EXPECT_EQ(error_of(read_unattended_file(paths_, std::nullopt)), "<configuração>");
  put(text + " ");
  EXPECT_EQ(error_of(read_unattended_file(paths_, std::nullopt)), "arquivo grande demais");
}

TEST_F(SettingsTree, FilesAnyoneButRootCouldChangeAreRefused) {
  const std::string valid = R"({"versao":1,"ids_autorizados":[123456789]})";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"owned by a user", [&] { chown(file().c_str(), kNobody, 0); },
       "dono não é Administradores nem SYSTEM"},
      {"group-writable", [&] { chmod(file().c_str(), 0660); }, "DACL dá escrita a outro usuário"},
      {"world-writable", [&] { chmod(file().c_str(), 0646); }, "DACL dá escrita a outro usuário"},
      {"symbolic link",
       [&] {
         // The target is acceptable in itself, so the link is the only reason left for a refusal.
         put(valid, "real.json");
         std::filesystem::remove(file());
         std::filesystem::create_symlink(file("real.json"), file());
       },
       "não é um arquivo comum"},
      {"folder in its place",
       [&] {
         std::filesystem::remove(file());
         std::filesystem::create_directory(file());
       },
       "não é um arquivo comum"},
      {"FIFO in its place",
       [&] {
         // A blocking open would wait here for a writer and hang the test; the reader opens
         // without blocking and then rejects the type.
         std::filesystem::remove(file());
         mkfifo(file().c_str(), 0600);
       },
       "não é um arquivo comum"},
      {"settings folder owned by a user", [&] { chown(paths_.settings_dir().c_str(), kNobody, 0); },
       "dono não é Administradores nem SYSTEM"},
      {"settings folder writable by others", [&] { chmod(paths_.settings_dir().c_str(), 0777); },
       "DACL dá escrita a outro usuário"},
      {"settings folder is a link",
       [&] {
         // The folder is moved with its content, so following the link would lead to a valid file.
         const auto real = paths_.base / "real";
         std::filesystem::rename(paths_.settings_dir(), real);
         std::filesystem::create_directory_symlink(real, paths_.settings_dir());
       },
       "a pasta é um link"},
      {"base folder owned by a user", [&] { chown(paths_.base.c_str(), kNobody, 0); },
       "dono não é Administradores nem SYSTEM"},
      {"base folder is a link",
       [&] {
         // This one lies outside the base, where the loop's remove_all does not reach. As the last
         // case, it has no later one to disturb.
         const auto real = tmp_.path() / "real";
         std::filesystem::rename(paths_.base, real);
         std::filesystem::create_directory_symlink(real, paths_.base);
       },
       "a pasta é um link"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(paths_.base);
    // Each case starts from a fresh tree, as owners, modes and links changed by the previous one
    // would otherwise carry over.
    SetUp();
    put(valid);
    // Proves the tree is accepted before it is spoiled, so the refusal that follows comes from the
    // change alone.
    ASSERT_EQ(error_of(read_unattended_file(paths_, std::nullopt)), "<configuração>");
    c.spoil();
    EXPECT_EQ(error_of(read_unattended_file(paths_, std::nullopt)), c.error) << c.what;
  }
}

TEST_F(SettingsTree, ProfileSelectsItsOwnFileAndTemporariesAreIgnored) {
  put(R"({"versao":1,"ids_autorizados":[111111111]})", "config.json");
  put(R"({"versao":1,"ids_autorizados":[222222222]})", "config-casa.json");
  // Shaped like a temporary file the writer could leave behind. Its different id would show up if
  // the reader picked it.
  put(R"({"versao":1,"ids_autorizados":[333333333]})", "config-casa.json.0011223344556677.tmp");
  auto r = read_unattended_file(paths_, "casa");
  ASSERT_TRUE(std::holds_alternative<UnattendedConfig>(r));
  EXPECT_EQ(std::get<UnattendedConfig>(r).authorised_ids, std::vector<std::uint64_t>{222222222});
  EXPECT_EQ(error_of(read_unattended_file(paths_, "outro")), "<ausente>");
  // Refused for its characters, before any file is looked for.
  EXPECT_EQ(error_of(read_unattended_file(paths_, "../x")), "perfil inválido");
}

// The access list the writer gives a file, decoded as (tag, permissions, id) entries.
std::vector<std::array<std::uint32_t, 3>> acl_of(const std::filesystem::path& p) {
  std::uint8_t buf[256];
  // Without an access list this returns -1, and because the loop compares signed values it then
  // yields no entries.
  const auto n = getxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
  std::vector<std::array<std::uint32_t, 3>> out;
  // Skips the 4-byte version and steps through 8-byte entries: a 44-byte list is read at offsets
  // 4, 12, 20, 28 and 36.
  for (ssize_t i = 4; i + 8 <= n; i += 8) {
    // Low byte first. The top byte is made unsigned before its shift, since 0xFF shifted by 24
    // does not fit a signed int.
    out.push_back({std::uint32_t(buf[i] | buf[i + 1] << 8),
                   std::uint32_t(buf[i + 2] | buf[i + 3] << 8),
                   std::uint32_t(buf[i + 4] | buf[i + 5] << 8 | buf[i + 6] << 16 |
                                 std::uint32_t(buf[i + 7]) << 24)});
  }
  return out;
}

class Store : public ::testing::Test {
 protected:
  // The folders a test makes itself are made as root's usual umask makes them, whatever the
  // caller's (under umask 002 they would be open to root's group, refused before anything else).
  void SetUp() override {
    // TearDown runs even after a skip; the umask is not changed yet, so the optional stays empty
    // and nothing is restored.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (file owners)";
    // Neither "etc" nor "ondix-viewer" exists yet, so the writer has to create more than one
    // level.
    paths_.base = tmp_.path() / "etc" / "ondix-viewer";
    callers_umask_ = umask(022);
  }
  void TearDown() override {
    if (callers_umask_) umask(*callers_umask_);
  }
  TempFolder tmp_;
  UnattendedPaths paths_;
  std::optional<mode_t> callers_umask_;
};

TEST_F(Store, CreatesProtectedFoldersAndAFileOnlyRootWritesAndTheUserReads) {
  if (!testing::acl_supported(tmp_.path())) GTEST_SKIP() << "no POSIX ACLs under /tmp";
  const mode_t old = umask(0);  // folders keep their own modes whatever the umask
  UnattendedConfig c;
  c.authorised_ids = {123456789};
  c.verifier = sample_verifier(3);
  const auto e = store_unattended_file(paths_, "casa", kNobody, c);
  // Put back before the assertion, which leaves the test at once when it fails.
  umask(old);
  ASSERT_FALSE(e) << *e;

  struct stat st {};
  ASSERT_EQ(stat(paths_.base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(paths_.settings_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  const auto file = paths_.settings_dir() / "config-casa.json";
  // lstat, so that a link in the file's place would not pass for the file.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // group bits are the ACL mask: read only
  const std::vector<std::array<std::uint32_t, 3>> expected = {{0x01, 6, 0xFFFFFFFF},
                                                              {0x02, 4, kNobody},
                                                              {0x04, 0, 0xFFFFFFFF},
                                                              {0x10, 4, 0xFFFFFFFF},
                                                              {0x20, 0, 0xFFFFFFFF}};
  EXPECT_EQ(acl_of(file), expected);
  // Exactly one entry means the temporary file is gone after the rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths_.settings_dir()),
                          std::filesystem::directory_iterator()),
            1);

  auto back = read_unattended_file(paths_, "casa");
  ASSERT_TRUE(std::holds_alternative<UnattendedConfig>(back)) << error_of(back);
  EXPECT_TRUE(std::get<UnattendedConfig>(back).enabled());
  // Storing one profile must not create the file used when no profile is given.
  EXPECT_EQ(error_of(read_unattended_file(paths_, std::nullopt)), "<ausente>");
}

TEST_F(Store, ReplacesTheWholeFileAndRootAloneNeedsNoAccessList) {
  UnattendedConfig on;
  on.verifier = sample_verifier(1);
  ASSERT_FALSE(store_unattended_file(paths_, std::nullopt, 0, on));
  UnattendedConfig off;
  // A salt that is present is written as an array whatever its bytes, so this record differs from
  // one with null. The shorter text also shows that nothing of the first file survives.
  off.facade_salt = Salt16{};
  ASSERT_FALSE(store_unattended_file(paths_, std::nullopt, 0, off));
  const auto file = paths_.settings_dir() / "config.json";
  EXPECT_EQ(
      read_text(file),
      R"({"versao":1,"verificador":null,"ids_autorizados":[],"sal_fachada":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Reader 0 skips the access list, so the mode stays 0600 instead of 0640.
  EXPECT_TRUE(acl_of(file).empty());
}

TEST_F(Store, RefusesLinkedOrForeignFolders) {
  const auto real = tmp_.path() / "real";
  std::filesystem::create_directories(real);
  // Only the parent is made, because the link itself has to take the base folder's name.
  std::filesystem::create_directories(paths_.base.parent_path());
  std::filesystem::create_directory_symlink(real, paths_.base);
  // The link to a real folder is refused by the writer's own test, whose text includes the path;
  // the two checks below reach the shared folder check instead.
  EXPECT_EQ(store_unattended_file(paths_, std::nullopt, 0, {}),
            paths_.base.string() + " é um link; recusado");

  // Removes the link and leaves its target.
  std::filesystem::remove(paths_.base);
  std::filesystem::create_directories(paths_.base);
  std::filesystem::create_directory_symlink(real, paths_.settings_dir());
  EXPECT_EQ(store_unattended_file(paths_, std::nullopt, 0, {}), "a pasta é um link");

  std::filesystem::remove(paths_.settings_dir());
  std::filesystem::create_directories(paths_.settings_dir());
  // The folder exists with an ordinary mode, so the owner is the only thing wrong with it.
  chown(paths_.settings_dir().c_str(), kNobody, 0);
  EXPECT_EQ(store_unattended_file(paths_, std::nullopt, 0, {}),
            "dono não é Administradores nem SYSTEM");
  // The refusal came before any file was created.
  EXPECT_FALSE(std::filesystem::exists(paths_.settings_dir() / "config.json"));
}

TEST_F(Store, AccessListWithWriteForAnotherUserIsRefusedOnReading) {
  if (!testing::acl_supported(tmp_.path())) GTEST_SKIP() << "no POSIX ACLs under /tmp";
  UnattendedConfig c;
  c.verifier = sample_verifier(2);
  // Begins with a file the reader would accept, so that only the list changes.
  ASSERT_FALSE(store_unattended_file(paths_, std::nullopt, kNobody, c));
  const auto file = paths_.settings_dir() / "config.json";
  // Same list, but the user entry and the mask allow writing.
  const std::uint8_t acl[] = {2,    0,    0,    0,    0x01, 0,    6,    0,    0xFF, 0xFF, 0xFF,
                              0xFF, 0x02, 0,    6,    0,    0xFE, 0xFF, 0,    0,    0x04, 0,
                              0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0,    6,    0,    0xFF,
                              0xFF, 0xFF, 0xFF, 0x20, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
  // Setting the list also rewrites the group bits from its mask. Mask 6 gives mode 0660, and its
  // group write bit is what check_owner_and_mode sees, though the owner is still root.
  ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", acl, sizeof acl, 0), 0);
  EXPECT_EQ(error_of(read_unattended_file(paths_, std::nullopt)),
            "DACL dá escrita a outro usuário");
}

}  // namespace
}  // namespace ondix::nao_assistido
