// Partial files on disk: the sidecar, resume, link traps, destinations and the clean-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/arquivos/files_test_util.h"
#include "core/arquivos/partial.h"
#include "core/arquivos/receiver.h"

namespace ondix::arquivos {
namespace {

using namespace ondix::arquivos::testing;

const std::string kSha(64, 'c');

TEST(PartMeta, ReaderTable) {
  const Meta m{1, kSha, 300000};
  EXPECT_EQ(parse_part_meta(serialize_part_meta(m)), m);
  EXPECT_EQ(parse_part_meta(" \r\n{\"tamanho\":300000,\"x\":[1,{}],\"sha256\":\"" + kSha +
                            "\",\"versao\":1}\t"),
            m);
  EXPECT_EQ(parse_part_meta("[1,\"" + kSha + "\",300000]"), m);
  for (std::string bad : {std::string("{\"versao\":1,\"versao\":1,\"sha256\":\"a\",\"tamanho\":1}"),
                          std::string("{\"versao\":1,\"sha256\":\"a\"}"),
                          std::string("{\"versao\":-1,\"sha256\":\"a\",\"tamanho\":1}"),
                          std::string("{\"versao\":4294967296,\"sha256\":\"a\",\"tamanho\":1}"),
                          std::string("{\"versao\":1.0,\"sha256\":\"a\",\"tamanho\":1}"),
                          std::string("{\"versao\":1,\"sha256\":\"a\",\"tamanho\":1} x"),
                          std::string("[1,\"a\"]"), std::string("[1,\"a\",1,2]"),
                          std::string("[[1],\"a\",1]"), std::string("1"), std::string("{")})
    EXPECT_FALSE(parse_part_meta(bad).has_value()) << bad;
}

class PartialTest : public ::testing::Test {
 protected:
  ReceiveTaskArgs args(const std::string& name, std::uint64_t size, const std::string& sha = kSha) {
    ReceiveTaskArgs a;
    a.destination = dir.path();
    a.name = name;
    a.expected_sha256 = sha;
    a.size = size;
    a.disk = &disk;
    return a;
  }
  PreparedReceive prepare(ReceiveTaskArgs a) {
    auto r = receive_task(std::move(a));
    if (auto* e = std::get_if<FilesError>(&r)) ADD_FAILURE() << e->text();
    return std::get<PreparedReceive>(std::move(r));
  }
  void pair(const std::string& name, const std::string& content, std::uint64_t size) {
    write_file(dir / (name + ".part"), content);
    write_file(dir / (name + ".part.json"), serialize_part_meta({1, kSha, size}));
  }
  TempDir dir;
  FakeDisk disk;
};

TEST_F(PartialTest, ResumesAMatchingPairAndSkipsEverythingElse) {
  pair("a.txt", std::string(300000, 'x'), 400000);
  auto p = prepare(args("a.txt", 400000));
  EXPECT_EQ(p.name, "a.txt");
  EXPECT_EQ(p.offset, 300000u);
  p.file.reset();
  // Another size, a lone .part, a final file of that name: next numbered names.
  EXPECT_EQ(prepare(args("a.txt", 1)).name, "a (1).txt");
  write_file(dir / "b.txt.part", "lone");
  EXPECT_EQ(prepare(args("b.txt", 4)).name, "b (1).txt");
  write_file(dir / "c.txt", "final");
  EXPECT_EQ(prepare(args("c.txt", 4)).name, "c (1).txt");
  // A .part longer than the offer starts again at 0 with the same files.
  pair("d.txt", std::string(50, 'x'), 10);
  auto d = prepare(args("d.txt", 10));
  EXPECT_EQ(d.name, "d.txt");
  EXPECT_EQ(d.offset, 0u);
}

TEST_F(PartialTest, LinkTrapsAreNeverOpenedOrTruncated) {
  TempDir outside;
  const std::string victim = outside / "victim";
  write_file(victim, std::string(1000, 'v'));
  // .part as a symlink with a valid sidecar.
  ::symlink(victim.c_str(), (dir / "s.txt.part").c_str());
  write_file(dir / "s.txt.part.json", serialize_part_meta({1, kSha, 2000}));
  EXPECT_EQ(prepare(args("s.txt", 2000)).name, "s (1).txt");
  // .part with a second hard link.
  ASSERT_EQ(::link(victim.c_str(), (dir / "h.txt.part").c_str()), 0);
  write_file(dir / "h.txt.part.json", serialize_part_meta({1, kSha, 500}));
  EXPECT_EQ(prepare(args("h.txt", 500)).name, "h (1).txt") << "longer than 500, would be truncated";
  // The sidecar as a symlink to a valid sidecar.
  write_file(outside / "meta", serialize_part_meta({1, kSha, 1000}));
  write_file(dir / "m.txt.part", "");
  ::symlink((outside / "meta").c_str(), (dir / "m.txt.part.json").c_str());
  EXPECT_EQ(prepare(args("m.txt", 1000)).name, "m (1).txt");
  EXPECT_EQ(read_file(victim), std::string(1000, 'v'));
}

TEST_F(PartialTest, APairOfAnotherUserIsNeverResumedNorRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  ::chmod(dir.path().c_str(), 0777);
  const uid_t other = 65534;
  // A .part of another user beside a sidecar of ours, then both of another user.
  pair("p.txt", std::string(100, 'o'), 1000);
  ASSERT_EQ(::chown((dir / "p.txt.part").c_str(), other, other), 0);
  pair("q.txt", std::string(100, 'o'), 1000);
  ASSERT_EQ(::chown((dir / "q.txt.part").c_str(), other, other), 0);
  ASSERT_EQ(::chown((dir / "q.txt.part.json").c_str(), other, other), 0);
  // Only the sidecar of another user.
  pair("r.txt", std::string(100, 'o'), 1000);
  ASSERT_EQ(::chown((dir / "r.txt.part.json").c_str(), other, other), 0);
  for (const std::string stem : {"p", "q", "r"}) {
    auto p = prepare(args(stem + ".txt", 1000));
    EXPECT_EQ(p.name, stem + " (1).txt");
    EXPECT_EQ(p.offset, 0u);
    EXPECT_EQ(read_file(dir / (stem + ".txt.part")), std::string(100, 'o')) << stem;
  }
  // Old enough to be cleaned up, but not this user's: left alone.
  const auto now = std::chrono::system_clock::now();
  const auto t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * 30));
  const timespec ts[2] = {{t, 0}, {t, 0}};
  for (const char* name : {"q.txt.part", "q.txt.part.json"})
    ::utimensat(AT_FDCWD, (dir / name).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(
      delete_old_partials_in(dir.path(), kPartialMaxAge, now)));
  EXPECT_TRUE(exists_nofollow(dir / "q.txt.part"));
  EXPECT_TRUE(exists_nofollow(dir / "q.txt.part.json"));
}

TEST_F(PartialTest, FreeSpaceAndFinishing) {
  disk.available = (1ull << 30) + 9;
  auto r = receive_task(args("big", 10));
  ASSERT_TRUE(std::holds_alternative<FilesError>(r));
  EXPECT_EQ(std::get<FilesError>(r).kind, FilesError::Kind::NoSpace);
  EXPECT_FALSE(exists_nofollow(dir / "big.part"));
  disk.available.reset();
  disk.query_fails = true;
  auto p = prepare(args("big", 10));  // no answer: the test passes
  // A file of the final name appeared meanwhile: the move numbers it and replaces nothing.
  write_file(dir / "big", "outro");
  auto fin =
      finish_partial(std::move(p.file), p.part_path, p.folder, p.name, p.meta_path, {}, disk);
  ASSERT_TRUE(std::holds_alternative<std::string>(fin));
  EXPECT_EQ(std::get<std::string>(fin), "big (1)");
  EXPECT_EQ(read_file(dir / "big"), "outro");
  EXPECT_FALSE(exists_nofollow(dir / "big.part.json"));
}

// Another user of the computer sees nothing of a file while it arrives: the partial file and its
// sidecar are 0600 until the final move, which gives the file the umask's mode for a new file.
TEST_F(PartialTest, PartialsArePrivateUntilTheFinalMove) {
  const mode_t old = ::umask(022);
  const auto mode = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  for (const bool open : {true, false}) {
    const std::string name = open ? "aberto.bin" : "fechado.bin";
    auto p = prepare(args(name, 0));
    EXPECT_EQ(mode(name + ".part"), 0600u);
    EXPECT_EQ(mode(name + ".part.json"), 0600u);
    if (!open) p.file.reset();
    auto fin =
        finish_partial(std::move(p.file), p.part_path, p.folder, p.name, p.meta_path, {}, disk);
    ASSERT_TRUE(std::holds_alternative<std::string>(fin));
    EXPECT_EQ(mode(name), 0644u) << name;
  }
  ::umask(old);
}

TEST_F(PartialTest, FailedFinishKeepsTheVerifiedPartial) {
  auto p = prepare(args("keep.bin", 0));
  disk.sync_error = EIO;
  auto fin =
      finish_partial(std::move(p.file), p.part_path, p.folder, p.name, p.meta_path, {}, disk);
  EXPECT_TRUE(std::holds_alternative<FilesError>(fin));
  EXPECT_TRUE(exists_nofollow(dir / "keep.bin.part"));
  EXPECT_TRUE(exists_nofollow(dir / "keep.bin.part.json"));
}

TEST_F(PartialTest, CleanupDeletesOnlyOldPairsWhoseSidecarIsOurs) {
  const auto now = std::chrono::system_clock::now();
  auto age = [&](const std::string& name, int days) {
    const auto t = now - std::chrono::hours(24 * days);
    const timespec ts[2] = {{std::chrono::system_clock::to_time_t(t), 0},
                            {std::chrono::system_clock::to_time_t(t), 0}};
    ::utimensat(AT_FDCWD, (dir / name).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  };
  pair("old", "x", 1);
  age("old.part", 8), age("old.part.json", 8);
  pair("mixed", "x", 1);
  age("mixed.part", 8), age("mixed.part.json", 2);
  write_file(dir / "foreign.part", "x");
  write_file(dir / "foreign.part.json", "not ours");
  age("foreign.part", 30), age("foreign.part.json", 30);
  write_file(dir / "lone.part", "x");
  age("lone.part", 30);
  auto n = delete_old_partials_in(dir.path(), kPartialMaxAge, now);
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(n));
  EXPECT_EQ(std::get<std::uint64_t>(n), 2u);
  EXPECT_FALSE(exists_nofollow(dir / "old.part"));
  for (const char* kept :
       {"mixed.part", "mixed.part.json", "foreign.part", "foreign.part.json", "lone.part"})
    EXPECT_TRUE(exists_nofollow(dir / kept)) << kept;
}

struct DestCase {
  const char* name;
  std::string dest;
  const char* reason;  // expected "file.reject" reason, or null for an accept
};

TEST(Destinations, PeerNamedFoldersOnTheHost) {
  TempDir root;
  const std::string home = root / "home";
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(home + "/Documentos");
  ::symlink((home + "/.ssh").c_str(), (home + "/atalho").c_str());
  KnownFolders k;
  k.home = home;
  k.config_home = home + "/.config";
  FileReceiver rx({root / "padrao", kMaxFileSize, protected_destination_folders(k),
                   std::make_shared<FileLog>(), nullptr, nullptr});
  const DestCase cases[] = {
      {"root", "/", "not_allowed"},
      {"ssh", home + "/.ssh", "not_allowed"},
      {"link_to_ssh", home + "/atalho", "not_allowed"},
      {"proc", "/proc", "not_allowed"},
      {"relative", "relativo/x", "not_allowed"},
      {"home_itself", home, "not_allowed"},
      {"missing", home + "/nao-existe", "bad_destination"},
      {"documents", home + "/Documentos", nullptr},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    auto begun = rx.begin_offer(protocol::FileOffer{id, "x.txt", 1, kSha, c.dest}, PathPolicy{});
    ASSERT_TRUE(std::holds_alternative<PrepareJob>(begun)) << c.name;
    auto reply = rx.end_offer(id, run_prepare(std::get<PrepareJob>(std::move(begun))));
    ASSERT_TRUE(reply.has_value()) << c.name;
    if (c.reason) {
      ASSERT_TRUE(std::holds_alternative<protocol::FileReject>(*reply)) << c.name;
      EXPECT_EQ(std::get<protocol::FileReject>(*reply).reason, c.reason) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<protocol::FileAccept>(*reply)) << c.name;
    }
    ++id;
  }
  EXPECT_FALSE(exists_nofollow(home + "/.ssh/x.txt.part"));
  // The host refuses desktop entries whatever the folder.
  auto desk =
      rx.begin_offer(protocol::FileOffer{50, "lançador.desktop", 1, kSha, {}}, PathPolicy{});
  ASSERT_TRUE(std::holds_alternative<protocol::FileReject>(desk));
  EXPECT_EQ(std::get<protocol::FileReject>(desk).reason, "not_allowed");
}

}  // namespace
}  // namespace ondix::arquivos
