/*
 * Runs the recording file functions on real temporary folders and checks both the returned value
 * and what is left on disk. The main path is the recorder's own: start() creates the ".part" file,
 * append_chunk fills it, and finalize_recording_file or delete_recording_file consumes it by move.
 * Free space comes from a probe passed in, so a low disk is simulated without filling one. The
 * start-up repair runs over hand-made files next to a live recording, whose open handle carries
 * the lock that protects it.
 */
#include "app/gravacao/arquivo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/gravacao/mp4_leitor.h"
#include "core/arquivos/files_test_util.h"

namespace ondix::app::gravacao {
namespace {

using ondix::arquivos::testing::TempDir;
using K = RecordingError::Kind;

// A file that cannot be opened reads as an empty string, so a missing output fails the comparison
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Returns the bare names of one level, folders and symlinks included. The set makes comparisons
// independent of the order in which the directory is read.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}
// Reports 1 TiB free (2^40 bytes), far above the 500 MiB reserve, so space never decides the
// result.
FreeSpaceProbe plenty() {
  return [](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 40); };
}
// The span borrows the string's storage. Passing a temporary works only because the call that
// reads it ends within the same full expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// The accented letter also takes non-ASCII text through the paths of the tests that use this name.
const std::string kBase = "Sessão 012 345 678 - 2025-01-31 14h05";

// The probe stays in the returned file and is asked again when finishing, so a test can steer both
// moments with one function.
RecordingFile start(const fs::path& folder, Extension ext = Extension::mp4,
                    FreeSpaceProbe probe = plenty()) {
  auto f = create_recording_file(folder, kBase, ext, std::move(probe));
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return std::move(*f);
}

// The partner is padded to nine digits in groups of three, so 12345678 gives "012 345 678" and the
// ten-digit 1000000000 is refused. The date is checked by shape and not by calendar: "9999-99-99
// 99h99" passes, while a missing digit, a colon or a trailing space does not.
TEST(RecordingFiles, BaseNames) {
  struct Case {
    std::uint64_t partner;
    const char* data_hora;
    const char* expect;  // the name, or the invalid detail
  } cases[] = {
      {12345678, "2025-01-31 14h05", "Sessão 012 345 678 - 2025-01-31 14h05"},
      {0, "2025-01-31 14h05", "Sessão 000 000 000 - 2025-01-31 14h05"},
      {999999999, "9999-99-99 99h99", "Sessão 999 999 999 - 9999-99-99 99h99"},
      {1000000000, "2025-01-31 14h05", "parceiro"},
      {1, "2025-1-31 14h05", "data_hora"},
      {1, "2025-01-31 14:05", "data_hora"},
      {1, "2025-01-31 14h05 ", "data_hora"},
      {1, "2025/01/31 14h05", "data_hora"},
  };
  for (const auto& c : cases) {
    auto r = recording_base_name(c.partner, c.data_hora);
    EXPECT_EQ(r ? *r : r.error().detail, c.expect);
    if (!r) {
      EXPECT_EQ(r.error().kind, K::invalido);
    }
  }
}

TEST(RecordingFiles, PartFilesAreNewPrivateAndLockedWhileOpen) {
  TempDir dir;
  // One byte below the reserve, 524,287,999, is already too little, and the refusal must leave no
  // file behind.
  auto low = [](const fs::path&) { return std::optional<std::uint64_t>(kFreeSpaceReserve - 1); };
  auto f = create_recording_file(dir.path(), kBase, Extension::mp4, low);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, K::disco_cheio);
  EXPECT_TRUE(listing(dir.path()).empty());
  // A probe that cannot answer does not stop the start.
  auto unknown = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  RecordingFile a = start(dir.path(), Extension::mp4, unknown);
  EXPECT_EQ(a.part_path.filename(), kBase + ".mp4.part");
  struct stat st {};
  ASSERT_EQ(::stat(a.part_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An flock belongs to the open file description and not to the process, so this second open
  // conflicts with the writer's lock even inside one program.
  ondix::arquivos::Fd other(::open(a.part_path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // A ".part" still on disk makes the next one take the number 1.
  RecordingFile b = start(dir.path(), Extension::mp4);
  EXPECT_EQ(b.part_path.filename(), kBase + " (1).mp4.part");
  delete_recording_file(std::move(b));
  delete_recording_file(std::move(a));
  EXPECT_TRUE(listing(dir.path()).empty());
  // The descriptor outlives the unlinked name, so the lock can still be tried here. Success shows
  // that the writer's handle was closed and not just its file removed.
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);  // released with the file
}

TEST(RecordingFiles, FinishingNamesFilesAndThrowsEmptyOnesAway) {
  TempDir dir;
  // No chunk: nothing is left.
  auto empty = finalize_recording_file(start(dir.path()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, K::vazia);
  EXPECT_TRUE(listing(dir.path()).empty());
  // Two webm recordings of one partner in one minute: the second finishes as "(1)".
  for (int i = 0; i < 2; ++i) {
    RecordingFile f = start(dir.path(), Extension::webm);
    EXPECT_EQ(f.part_path.filename(), kBase + ".webm.part");  // the first one moved away
    ASSERT_FALSE(append_chunk(f, bytes("webm bytes")));
    EXPECT_EQ(f.written, 10u);
    auto done = finalize_recording_file(std::move(f));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->filename(), i == 0 ? kBase + ".webm" : kBase + " (1).webm");
    // A webm file is only renamed: its bytes come back exactly as they were appended.
    EXPECT_EQ(slurp(*done), "webm bytes");
  }
  // A finished file of the same name does not move the ".part" name.
  RecordingFile f = start(dir.path(), Extension::webm);
  EXPECT_EQ(f.part_path.filename(), kBase + ".webm.part");
  delete_recording_file(std::move(f));
}

TEST(RecordingFiles, Mp4IsRewrittenOrKeptFragmentedButNeverLost) {
  const std::string recording = slurp(std::string(ONDIX_GRAVACAO_AMOSTRAS) + "/mediarecorder.mp4");
  // A file that cannot be parsed gives an empty list, which can never equal the expected sequence.
  auto top_types = [](const std::string& file) {
    std::vector<std::uint32_t> out;
    auto kids = parse_child_boxes(bytes(file));
    if (kids)
      for (const auto& b : *kids) out.push_back(b.type);
    return out;
  };
  // After a rewrite the index comes before a single data box. A file left fragmented would show
  // "moof" boxes at this level instead.
  const std::vector<std::uint32_t> progressive = {fourcc("ftyp"), fourcc("moov"), fourcc("mdat")};
  struct Case {
    const char* name;
    std::string content;
    FreeSpaceProbe probe;
    Rewrite rewrite;
    bool rewritten;
  } cases[] = {
      {"rewritten", recording, plenty(), Rewrite::yes, true},
      // Less than the recording plus the reserve free at the end: kept fragmented, no output made.
      {"low space", recording,
       [n = recording.size()](const fs::path&) {
         // For a recording of 1,000,000 bytes this reports 525,287,999, one byte under recording
         // plus reserve.
         return std::optional<std::uint64_t>(n + kFreeSpaceReserve - 1);
       },
       Rewrite::yes, false},
      {"at exit", recording, plenty(), Rewrite::no, false},
      // The rewrite fails: the bytes are committed as they are.
      {"not an mp4", "not an mp4 at all", plenty(), Rewrite::yes, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Creating the file asks the probe too. The flag keeps that first answer high, so the case's
    // own probe is heard only while finishing. The lambda holds the flag by reference, which lets
    // it be flipped after the file has taken its copy.
    bool probed_after_start = false;
    FreeSpaceProbe probe = [&, inner = c.probe](const fs::path& p) {
      if (probed_after_start) return inner(p);
      return std::optional<std::uint64_t>(1ULL << 40);
    };
    RecordingFile f = start(dir.path(), Extension::mp4, probe);
    probed_after_start = true;
    // Chunks as the recorder sends them: the first is ftyp + moov, the rest end mid-box.
    const std::string& all = c.content;
    // substr shortens the last piece, so the 17-byte "not an mp4 at all" goes in as a single
    // chunk.
    for (std::size_t at = 0; at < all.size(); at += 7001)
      ASSERT_FALSE(append_chunk(f, bytes(all.substr(at, 7001))));
    auto done = finalize_recording_file(std::move(f), c.rewrite);
    ASSERT_TRUE(done) << done.error().message();
    // Matching the whole listing also proves that no ".part" or ".remux.part" stays behind.
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{kBase + ".mp4"});
    const std::string out = slurp(*done);
    if (c.rewritten)
      EXPECT_EQ(top_types(out), progressive);
    else
      EXPECT_EQ(out, c.content);
  }
  // A rewrite that finds no sample makes the recording empty.
  TempDir dir;
  RecordingFile f = start(dir.path());
  const std::string moov_only = recording.substr(0, 1221);  // the first chunk: ftyp + moov
  ASSERT_FALSE(append_chunk(f, bytes(moov_only)));
  // 1221 bytes were written, so it is the rewrite and not the byte count that finds this recording
  // empty.
  auto done = finalize_recording_file(std::move(f));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, K::vazia);
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(RecordingFiles, StartupRepairMarksUnfinishedAndLeavesLockedOnesAlone) {
  TempDir dir;
  const fs::path d = dir.path();
  // Each file contains its own name, so a later read can tell which source ended up under a new
  // name. Only the first two count as repaired; the rewrite leftover is deleted without being
  // counted.
  for (const char* name : {"x.mp4.part", "y.webm.part", "x.mp4.remux.part", "x.txt.part", "x.part",
                           "z (incompleta).mp4"})
    ondix::arquivos::testing::write_file(d / name, name);
  // A folder and a symlink with matching names must stay as they are: the repair renames neither.
  fs::create_directory(d / "w.mp4.part");
  fs::create_symlink(d / "x.txt.part", d / "s.mp4.part");
  // A recording another instance is writing.
  RecordingFile live = start(d);
  ASSERT_FALSE(append_chunk(live, bytes("live")));
  auto n = mark_incomplete_recordings(d);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(listing(d), (std::set<std::string>{"x (incompleta).mp4", "y (incompleta).webm",
                                               "x.txt.part", "x.part", "z (incompleta).mp4",
                                               "w.mp4.part", "s.mp4.part", kBase + ".mp4.part"}));
  EXPECT_EQ(slurp(d / "x (incompleta).mp4"), "x.mp4.part");
  // Once the writer is gone, its ".part" is repaired too, next to the earlier incomplete one.
  ondix::arquivos::testing::write_file(d / "z.mp4.part", "z");
  // Closing the handle drops the lock but keeps the file, which is the state a writer leaves when
  // its process ends.
  live.handle.reset();
  n = mark_incomplete_recordings(d);
  ASSERT_TRUE(n);
  // The two are "z.mp4.part" and the former live recording. The name "z (incompleta).mp4" is
  // taken, so the number goes after the mark.
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(fs::exists(d / "z (incompleta) (1).mp4"));
  EXPECT_TRUE(fs::exists(d / (kBase + " (incompleta).mp4")));
  // A missing folder is no error.
  EXPECT_EQ(*mark_incomplete_recordings(d / "nao-existe"), 0u);
}

TEST(RecordingFiles, FoldersAndErrors) {
  TempDir dir;
  EXPECT_EQ(recordings_folder(std::nullopt).error().kind, K::sem_pasta);
  // Neither "a" nor "Videos" exists yet, so this covers creating the missing parents.
  auto f = recordings_folder(fs::path(dir.path()) / "a" / "Videos");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, fs::path(dir.path()) / "a" / "Videos" / "Ondix Viewer");
  EXPECT_TRUE(fs::is_directory(*f));
  EXPECT_TRUE(recordings_folder(fs::path(dir.path()) / "a" / "Videos"));  // exists already
  // The XDG entry when there is one, else ~/Videos.
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  // The config folder does not exist at this point, which forces the fallback.
  EXPECT_EQ(user_videos_folder(), fs::path(dir.path()) / "Videos");
  fs::create_directories(dir / "config");
  ondix::arquivos::testing::write_file(dir / "config/user-dirs.dirs",
                                       "XDG_VIDEOS_DIR=\"$HOME/Filmes\"\n");
  // The entry is read at call time, so a file written after the first call takes effect, with
  // $HOME expanded.
  EXPECT_EQ(user_videos_folder(), fs::path(dir.path()) / "Filmes");

  // A full volume and an exhausted quota both count as a full disk; another errno stays `io` and
  // keeps the system's text.
  EXPECT_EQ(recording_error_from_io(ENOSPC).kind, K::disco_cheio);
  EXPECT_EQ(recording_error_from_io(EDQUOT).kind, K::disco_cheio);
  EXPECT_EQ(recording_error_from_io(EIO).kind, K::io);
  EXPECT_EQ(recording_error_from_io(EIO).message(),
            std::string("erro de disco: ") + std::strerror(EIO));
  EXPECT_EQ(RecordingError::invalido("extensão").message(), "dado inválido: extensão");
  EXPECT_EQ(RecordingError::of(K::sem_pasta).code(), "sem_pasta");
}

}  // namespace
}  // namespace ondix::app::gravacao
