// The transfer engine end to end: two engines over a simulated channel with faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/arquivos/engine_harness.h"
#include "core/arquivos/file_block.h"

namespace ondix::arquivos {
namespace {

using namespace ondix::arquivos::testing;
using protocol::ControlMessage;

// The harness keeps pointers to clock and disk_b, so it must be gone before they are destroyed.
// TearDown sees to that by resetting h first and only then joining the pool.
class EngineTest : public ::testing::Test {
 protected:
  // On side A, out/ holds the files to upload and in/ receives downloads, so a source and a
  // received copy of the same name never collide. Side B reads and writes directly in the root of
  // b_dir.
  void SetUp() override {
    std::filesystem::create_directories(a_dir.path() + "/out");
    h = std::make_unique<Harness>(io, pool,
                                  Harness::Options{a_dir.path() + "/in", b_dir.path(), &clock,
                                                   &disk_b, nullptr, std::nullopt});
    std::filesystem::create_directories(a_dir.path() + "/in");
  }
  void TearDown() override {
    h.reset();
    pool.join();
  }
  // The seed selects the content. Tests that must tell two files of equal size apart pass
  // different seeds.
  std::string make_source(const std::string& name, std::size_t size, unsigned seed = 7) {
    const std::string path = a_dir.path() + "/out/" + name;
    write_file(path, random_bytes(size, seed));
    return path;
  }
  // Returns a copy, or nothing when that side has no record of the id. A copy taken earlier
  // therefore keeps its old values and can be compared with a later one.
  std::optional<TransferRecord> rec(Side& s, std::uint32_t id) { return s.engine->record_of(id); }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  TempDir a_dir, b_dir;
  FakeClock clock;
  FakeDisk disk_b;
  std::unique_ptr<Harness> h;
};

TEST_F(EngineTest, UploadArrivesByteIdenticalAndBothSidesConclude) {
  // 100000 bytes is six full 16384-byte blocks plus 1696 bytes, so the last block is a short one.
  // The accented name also has to survive the trip.
  const std::string src = make_source("relatório.bin", 100000);
  run(io, h->upload(11, src));
  run(io, h->drive());
  EXPECT_EQ(read_file(b_dir / "relatório.bin"), read_file(src));
  // Both temporaries have to go on success: the partial data and the .json kept next to it.
  EXPECT_FALSE(exists_nofollow(b_dir / "relatório.bin.part"));
  EXPECT_FALSE(exists_nofollow(b_dir / "relatório.bin.part.json"));
  auto ra = rec(*h->a, 11), rb = rec(*h->b, 11);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->estado, EstadoTransferencia::Concluida);
  EXPECT_EQ(rb->estado, EstadoTransferencia::Concluida);
  EXPECT_EQ(rb->transferido, 100000u);
  EXPECT_EQ(rb->pasta, b_dir.path());
  EXPECT_EQ(h->b->engine->finished_path(11), b_dir / "relatório.bin");
  struct stat st {};
  ASSERT_EQ(::stat((b_dir / "relatório.bin").c_str(), &st), 0);
  // The mask 0111 covers the execute bits of owner, group and others.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "received files are never executable";
  // The host announced the upload and its end.
  int activity = 0;
  for (auto& [e, p] : h->b->events) activity += e == "ox:atividade-arquivos";
  EXPECT_EQ(activity, 2);
}

TEST_F(EngineTest, DownloadChecksTheListedSize) {
  const std::string remote = b_dir.path() + "/remoto.txt";
  write_file(remote, random_bytes(50000, 3));
  h->download(21, remote, 50000);
  // Same file, but one byte less than its real size. Only this request may fail, and it fails on
  // the asking side once the offered size differs from the listed one.
  h->download(22, remote, 49999);
  run(io, h->drive());
  EXPECT_EQ(rec(*h->a, 21)->estado, EstadoTransferencia::Concluida);
  EXPECT_EQ(read_file(a_dir.path() + "/in/remoto.txt"), read_file(remote));
  EXPECT_EQ(rec(*h->a, 22)->estado, EstadoTransferencia::Falhou);
  EXPECT_EQ(rec(*h->a, 22)->motivo, "invalid_offer");
}

// A link whose target may be served arrives as the target's content under the link's name; a
// link to a place that may not be served is refused like the place itself.
TEST_F(EngineTest, DownloadOfALinkServesItsTargetAndAFifoIsNotAFile) {
  const std::string target = b_dir.path() + "/alvo.txt";
  write_file(target, "conteúdo do alvo");
  ::symlink(target.c_str(), (b_dir / "link.txt").c_str());
  ::symlink("/proc/self/environ", (b_dir / "ambiente").c_str());
  ::mkfifo((b_dir / "fifo").c_str(), 0600);
  h->download(31, b_dir / "link.txt");
  // A plain blocking open of a FIFO waits for a writer, and none exists here, so the serving side
  // has to turn it away without such an open.
  h->download(32, b_dir / "fifo");
  h->download(33, "/proc/self/environ");
  // The link itself lies in an allowed folder. The refusal has to come from its resolved target,
  // which is why the reason equals that of transfer 33.
  h->download(34, b_dir / "ambiente");
  run(io, h->drive());
  EXPECT_EQ(rec(*h->a, 31)->estado, EstadoTransferencia::Concluida);
  EXPECT_EQ(read_file(a_dir.path() + "/in/link.txt"), "conteúdo do alvo");
  EXPECT_EQ(rec(*h->a, 32)->motivo, "not_a_file");
  EXPECT_EQ(rec(*h->a, 33)->motivo, "not_allowed");
  EXPECT_EQ(rec(*h->a, 34)->motivo, "not_allowed");
  // A local upload of a kernel-generated file is refused before it is read.
  auto proc = hash_file_sha256("/proc/self/environ");
  ASSERT_TRUE(std::holds_alternative<FilesError>(proc));
  EXPECT_EQ(std::get<FilesError>(proc).kind, FilesError::Kind::PathRefused);
}

// A cancel while the receiver moves the verified file to its name has one outcome on both sides:
// it comes before the move (nothing kept, both cancelled, each side saying who cancelled) or
// after it (the file is kept and both sides are done).
struct FinishCancelCase {
  const char* name;
  bool upload;            // A uploads to B (B receives); else A downloads B's file
  bool receiver_cancels;  // the receiving side's user cancels; else the sending side's
  bool in_time;           // the cancel reaches the receiver before the move
};

class FinishCancelTest : public EngineTest, public ::testing::WithParamInterface<FinishCancelCase> {
 protected:
  // This member is destroyed before those of the base class. That is fine because TearDown has
  // already reset the harness that points to it.
  FakeDisk disk_a;
};

TEST_P(FinishCancelTest, OneOutcomeOnBothSides) {
  const FinishCancelCase& c = GetParam();
  // Replaces the harness from SetUp, which has no fake disk for side A. The download cases need
  // one, since there A is the receiver whose flush must be held.
  h = std::make_unique<Harness>(
      io, pool,
      Harness::Options{a_dir.path() + "/in", b_dir.path(), &clock, &disk_b, &disk_a, std::nullopt});
  FakeDisk& rx_disk = c.upload ? disk_b : disk_a;
  Side& rx = c.upload ? *h->b : *h->a;
  Side& tx = c.upload ? *h->a : *h->b;
  // For example, DownloadSenderInTime makes A the receiver, B the sender and B the canceller.
  Side& canceller = c.receiver_cancels ? rx : tx;
  const std::string rx_folder = c.upload ? b_dir.path() : a_dir.path() + "/in";
  const std::string content = random_bytes(70000, 5);
  const std::uint32_t id = 41;
  // Set before the transfer starts. Otherwise the finishing job could flush and move the file
  // before the test gets to cancel.
  rx_disk.hold_syncs();
  if (c.upload) {
    write_file(a_dir.path() + "/out/fim.bin", content);
    run(io, h->upload(id, a_dir.path() + "/out/fim.bin"));
  } else {
    write_file(b_dir / "fim.bin", content);
    h->download(id, b_dir / "fim.bin");
  }
  // Every byte is in and verified; the finishing job waits in its flush.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Messages are moved as long as there are some. Only when a step moves nothing does the loop
  // wait for disk jobs, which may in turn produce new messages.
  while (!rx_disk.sync_started() && std::chrono::steady_clock::now() < deadline)
    if (!run(io, h->step())) run(io, h->wait_jobs());
  ASSERT_TRUE(rx_disk.sync_started());
  // cancel_local returns a message only when the peer has to be told. The lambda queues it like
  // any other outgoing message, and the next step or drive delivers it.
  const auto cancel = [&] {
    if (auto m = canceller.engine->cancel_local(id)) canceller.to_peer.push_back(*m);
  };
  if (c.in_time) {
    cancel();
    run(io, h->step());  // the sender's cancel reaches the receiver
    // The flush is released only after the cancel has been delivered, so the cancel comes before
    // the move whichever side it started on.
    rx_disk.release_syncs();
  } else {
    // The job moves the file before the cancel is seen; its outcome is not applied yet.
    rx_disk.release_syncs();
    // The move happens on a pool thread, so the test polls for the final name. It yields here and
    // does not step the harness, because a step could apply the job's outcome and the cancel would
    // then come after the end of the transfer.
    while (!exists_nofollow(rx_folder + "/fim.bin") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(exists_nofollow(rx_folder + "/fim.bin"));
    cancel();
  }
  run(io, h->drive());
  const auto r_rx = rec(rx, id), r_tx = rec(tx, id);
  ASSERT_TRUE(r_rx && r_tx);
  EXPECT_FALSE(exists_nofollow(rx_folder + "/fim.bin.part"));
  EXPECT_FALSE(exists_nofollow(rx_folder + "/fim.bin.part.json"));
  if (c.in_time) {
    EXPECT_EQ(r_rx->estado, EstadoTransferencia::Cancelada);
    EXPECT_EQ(r_tx->estado, EstadoTransferencia::Cancelada);
    // The field is relative to the side that holds the record. In UploadSenderInTime, A cancels,
    // so A's record says Local and B's says Remoto.
    EXPECT_EQ(r_rx->cancelada_por, c.receiver_cancels ? Origem::Local : Origem::Remoto);
    EXPECT_EQ(r_tx->cancelada_por, c.receiver_cancels ? Origem::Remoto : Origem::Local);
    EXPECT_FALSE(exists_nofollow(rx_folder + "/fim.bin"));
  } else {
    // The file already has its final name, so a late cancel must not turn either record into a
    // cancelled one.
    EXPECT_EQ(r_rx->estado, EstadoTransferencia::Concluida);
    EXPECT_EQ(r_tx->estado, EstadoTransferencia::Concluida);
    EXPECT_EQ(read_file(rx_folder + "/fim.bin"), content);
  }
}

// The rows cover all eight combinations of the three flags. Each name becomes a test name suffix,
// so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cancels, FinishCancelTest,
    ::testing::Values(FinishCancelCase{"UploadReceiverInTime", true, true, true},
                      FinishCancelCase{"UploadSenderInTime", true, false, true},
                      FinishCancelCase{"UploadReceiverTooLate", true, true, false},
                      FinishCancelCase{"UploadSenderTooLate", true, false, false},
                      FinishCancelCase{"DownloadReceiverInTime", false, true, true},
                      FinishCancelCase{"DownloadSenderInTime", false, false, true},
                      FinishCancelCase{"DownloadReceiverTooLate", false, true, false},
                      FinishCancelCase{"DownloadSenderTooLate", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  BlockFaults faults;
};

class BlockFaultTest : public EngineTest, public ::testing::WithParamInterface<FaultCase> {};

// A lost, repeated or reordered block ends the receive but keeps the partial file, and the next
// offer of the same file resumes at the partial file's length with a byte-identical result.
TEST_P(BlockFaultTest, GapKeepsThePartialAndANewOfferResumes) {
  // Ten full blocks and a short one of 123 bytes, so plenty of blocks follow the faulty one and
  // reveal the gap.
  const std::string src = make_source("grande.bin", 10 * 16384 + 123);
  h->faults = GetParam().faults;
  run(io, h->upload(41, src));
  run(io, h->drive());
  auto rb = rec(*h->b, 41);
  EXPECT_EQ(rb->estado, EstadoTransferencia::Falhou);
  EXPECT_EQ(rb->motivo, "io_error");
  // The sender only has to reach some final state. The exact state and reason are checked on the
  // receiver alone.
  EXPECT_TRUE(is_final(rec(*h->a, 41)->estado));
  ASSERT_TRUE(exists_nofollow(b_dir / "grande.bin.part.json"));
  const std::uint64_t kept = std::filesystem::file_size(b_dir / "grande.bin.part");
  // Every fault breaks the sequence right after blocks 0 and 1 are written, so 2 * 16384 = 32768
  // bytes remain. Only the blocks received in order count, because the next offer resumes from
  // this length.
  EXPECT_EQ(kept, 2u * 16384);

  h->faults = {};
  // The second attempt needs a new id, since an offer that reuses an id of the same session is
  // refused as a duplicate.
  run(io, h->upload(42, src));
  run(io, h->drive());
  EXPECT_EQ(rec(*h->b, 42)->estado, EstadoTransferencia::Concluida);
  EXPECT_EQ(read_file(b_dir / "grande.bin"), read_file(src));
  EXPECT_FALSE(exists_nofollow(b_dir / "grande.bin.part"));
}

// The numbers are block positions counted from 0, and -1 turns a fault off. Losing block 2 makes
// block 3 follow block 1, repeating block 1 makes it arrive where 2 is due, and reordering at 2
// brings a later block first.
INSTANTIATE_TEST_SUITE_P(Faults, BlockFaultTest,
                         ::testing::Values(FaultCase{"drop", {2, -1, -1, -1}},
                                           FaultCase{"duplicate", {-1, 1, -1, -1}},
                                           FaultCase{"reorder", {-1, -1, 2, -1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, CutConnectionResumesAtThePartialLength) {
  const std::string src = make_source("video.mp4", 20 * 16384 + 5);
  // Five blocks get through before the channel is cut, which leaves a partial file of 81920 bytes.
  h->faults.cut_after = 5;
  run(io, h->upload(51, src));
  run(io, h->drive());
  EXPECT_EQ(rec(*h->b, 51)->motivo, "connection_lost");
  EXPECT_EQ(rec(*h->a, 51)->motivo, "connection_lost");
  EXPECT_EQ(std::filesystem::file_size(b_dir / "video.mp4.part"), 5u * 16384);

  // Both the cut flag and the fault plan are cleared before the engines are rebuilt, so the second
  // upload runs over a working channel.
  h->cut = false;
  h->faults = {};
  h->make_engines();  // a new session
  run(io, h->upload(52, src));
  // The accept names the partial length.
  ASSERT_TRUE(run(io, h->step()));
  // The step above handed the offer to B, which prepares the file in disk jobs. The loop runs
  // until the reply is queued, and its count keeps a lost reply from hanging the test. The accept
  // is read here while still in the queue, before drive passes it to A.
  for (int i = 0; i < 20000 && (h->busy() || h->b->to_peer.empty()); ++i) run(io, h->wait_jobs());
  ASSERT_FALSE(h->b->to_peer.empty());
  auto* accept = std::get_if<protocol::FileAccept>(&h->b->to_peer.front());
  ASSERT_NE(accept, nullptr);
  // With 81920 bytes in place, 15 full blocks and the last 5 bytes remain to be sent.
  EXPECT_EQ(accept->offset, 5u * 16384);
  run(io, h->drive());
  EXPECT_EQ(read_file(b_dir / "video.mp4"), read_file(src));
}

TEST_F(EngineTest, FlippedByteInThePartialFailsTheCheckAndRemovesTheTemporaries) {
  const std::string src = make_source("doc.pdf", 8 * 16384);
  h->faults.cut_after = 4;
  run(io, h->upload(61, src));
  run(io, h->drive());
  {
    // The in flag matters: opening with out alone would truncate the partial. The enclosing braces
    // close the stream, and so write the byte to disk, before the new engines look at the file.
    std::fstream f(b_dir / "doc.pdf.part", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    // Flipping one bit guarantees a byte that differs from the source while the length stays the
    // same, so only the hash can reveal it. Offset 100 lies well inside the four blocks already
    // received.
    f.put(static_cast<char>(read_file(src)[100] ^ 0x01));
  }
  h->cut = false;
  h->faults = {};
  h->make_engines();
  run(io, h->upload(62, src));
  run(io, h->drive());
  // Unlike a lost connection, a mismatch must remove the partial. If it stayed, the next offer
  // would resume on the same bad bytes and fail again.
  EXPECT_EQ(rec(*h->b, 62)->motivo, "checksum_mismatch");
  EXPECT_EQ(rec(*h->a, 62)->motivo, "checksum_mismatch");
  EXPECT_FALSE(exists_nofollow(b_dir / "doc.pdf.part"));
  EXPECT_FALSE(exists_nofollow(b_dir / "doc.pdf.part.json"));
  EXPECT_FALSE(exists_nofollow(b_dir / "doc.pdf"));
}

TEST_F(EngineTest, NoSpaceMidWriteKeepsThePartial) {
  const std::string src = make_source("cheio.bin", 6 * 16384);
  // The budget of 33768 bytes covers two blocks and runs out 1000 bytes into the third.
  disk_b.write_budget = 2 * 16384 + 1000;
  run(io, h->upload(71, src));
  run(io, h->drive());
  EXPECT_EQ(rec(*h->b, 71)->motivo, "io_error");
  EXPECT_TRUE(exists_nofollow(b_dir / "cheio.bin.part"));
  EXPECT_TRUE(exists_nofollow(b_dir / "cheio.bin.part.json"));
  // Too little free space for the rest is refused before anything is written.
  disk_b.write_budget.reset();
  // The next file has only 10 bytes and 1000 are free, yet the offer is refused, so the space
  // check has to demand a margin beyond the file's own size.
  disk_b.available = 1000;
  run(io, h->upload(72, make_source("outro.bin", 10)));
  run(io, h->drive());
  EXPECT_EQ(rec(*h->a, 72)->motivo, "no_space");
  EXPECT_FALSE(rec(*h->b, 72).has_value()) << "a refused offer leaves no record on the host";
  EXPECT_FALSE(exists_nofollow(b_dir / "outro.bin.part"));
}

TEST_F(EngineTest, IdleReceiveExpiresWithThePartialKept) {
  // A well-formed hash is enough here. No block is ever sent, so it is never compared with any
  // content.
  const std::string sha(64, 'a');
  // The offer goes straight into B's engine, and side A plays no part. The direct reply is empty
  // because the accept follows only after the disk preparation, through to_peer.
  auto replies = run(io, h->b->engine->handle_message(
                             protocol::FileOffer{81, "parado.txt", 10, sha, {}}, PathPolicy{}));
  EXPECT_TRUE(replies.empty());
  for (int i = 0; i < 20000 && h->busy(); ++i) run(io, h->wait_jobs());
  ASSERT_EQ(h->b->to_peer.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::FileAccept>(h->b->to_peer.front()));
  // 119 seconds of silence are still tolerated, and the one second added below reaches the limit
  // of 120 exactly, which already counts as expired.
  clock.advance(std::chrono::seconds(119));
  EXPECT_TRUE(h->b->engine->expire_idle().empty());
  clock.advance(std::chrono::seconds(1));
  auto out = h->b->engine->expire_idle();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<protocol::FileCancel>(out[0]).transfer_id, 81u);
  EXPECT_EQ(rec(*h->b, 81)->motivo, "connection_lost");
  EXPECT_TRUE(exists_nofollow(b_dir / "parado.txt.part"));
}

TEST_F(EngineTest, NinthOfferIsRefused) {
  const std::string sha(64, 'b');
  // No block follows these offers, so the first eight keep their places. The ninth is refused in
  // the direct reply, without waiting for a disk job.
  for (std::uint32_t id = 1; id <= 9; ++id) {
    auto r =
        run(io, h->b->engine->handle_message(
                    protocol::FileOffer{id, "f" + std::to_string(id), 1, sha, {}}, PathPolicy{}));
    if (id <= 8) {
      EXPECT_TRUE(r.empty()) << id;
    } else {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(std::get<protocol::FileReject>(r[0]).reason, "too_many_transfers");
    }
  }
  for (int i = 0; i < 20000 && h->busy(); ++i) run(io, h->wait_jobs());
  int accepts = 0;
  for (auto& m : h->b->to_peer) accepts += std::holds_alternative<protocol::FileAccept>(m);
  EXPECT_EQ(accepts, 8);
}

TEST_F(EngineTest, HostKeepsNoRecordOfRefusedOffersAndNeverLetsAnOfferTakeAnId) {
  const std::string sha(64, 'b');
  // Feeds an offer to B directly and returns only the immediate replies. Anything decided after a
  // disk job appears in B's to_peer.
  auto offer = [&](std::uint32_t id, std::string name, std::uint64_t size, std::string hash,
                   std::optional<std::string> dest = {}) {
    return run(io, h->b->engine->handle_message(
                       protocol::FileOffer{id, std::move(name), size, std::move(hash), dest},
                       PathPolicy{}));
  };
  // Both sides write to the same registry, so B's records are picked out by its session id.
  auto records_of_b = [&] {
    std::size_t n = 0;
    for (const auto& r : h->registry->list())
      n += r.session_id == "00000000-0000-4000-8000-00000000000b";
    return n;
  };
  // Refused at once (bad hash, too large) and refused after the preparation (no such folder):
  // the peer learns it, the host's lists stay empty.
  EXPECT_EQ(std::get<protocol::FileReject>(offer(1, "a", 1, "xyz")[0]).reason, "invalid_offer");
  // One byte over the limit, the smallest size that has to be refused.
  EXPECT_EQ(std::get<protocol::FileReject>(offer(2, "b", kMaxFileSize + 1, sha)[0]).reason,
            "too_large");
  // The direct reply is empty because finding out that the folder is missing takes a disk job.
  EXPECT_TRUE(offer(3, "c", 1, sha, b_dir / "nada").empty());
  for (int i = 0; i < 20000 && h->busy(); ++i) run(io, h->wait_jobs());
  ASSERT_EQ(h->b->to_peer.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::FileReject>(h->b->to_peer.front()));
  // Removes the reject so that the drive below does not deliver to A an answer to an offer A never
  // made.
  h->b->to_peer.clear();
  for (std::uint32_t id : {1u, 2u, 3u}) EXPECT_FALSE(rec(*h->b, id).has_value()) << id;
  EXPECT_TRUE(h->b->engine->list().empty());
  EXPECT_EQ(records_of_b(), 0u);

  // An upload that arrives is recorded on both sides, under each side's session.
  run(io, h->upload(11, make_source("um.txt", 10)));
  run(io, h->drive());
  EXPECT_EQ(rec(*h->b, 11)->estado, EstadoTransferencia::Concluida);
  EXPECT_EQ(h->registry->list().size(), 2u) << "the two sides' records of one id both stay";

  // An offer reusing an id of this session is refused; the record keeps what it was.
  const auto before = rec(*h->b, 11);
  auto r = offer(11, "outro.txt", 5, sha);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<protocol::FileReject>(r[0]).reason, "duplicate_transfer_id");
  // Compares the whole record, so a change to any compared field by the refused offer would show.
  EXPECT_EQ(rec(*h->b, 11), before);
  EXPECT_EQ(records_of_b(), 1u);
}

TEST_F(EngineTest, UnansweredOfferIsBoundedAndQueuedCancelStaysLocal) {
  std::vector<std::string> srcs;
  // Ids 90 to 94 are used. The first four are offered at once and 94 stays in A's own queue.
  for (int i = 0; i < 5; ++i) run(io, h->upload(90 + i, make_source("q" + std::to_string(i), 10)));
  EXPECT_EQ(h->a->to_peer.size(), 4u) << "four slots, the fifth waits";
  // The queued one is unknown to the peer: no message.
  EXPECT_FALSE(h->a->engine->cancel_local(94).has_value());
  EXPECT_EQ(rec(*h->a, 94)->estado, EstadoTransferencia::Cancelada);
  // Transfer 93 has been offered but not answered, so the peer knows it and must receive a cancel.
  auto c = h->a->engine->cancel_local(93);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::get<protocol::FileCancel>(*c).transfer_id, 93u);
  clock.advance(kUnansweredLimit);
  // With 93 and 94 cancelled, only 90, 91 and 92 are still waiting. Each expires exactly at the
  // limit and yields one message.
  auto out = h->a->engine->expire_idle();
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(rec(*h->a, 90)->motivo, "connection_lost");
}

TEST_F(EngineTest, TwoSessionsWritingOneNameGetDistinctFiles) {
  TempDir other_a;
  std::filesystem::create_directories(other_a.path() + "/in");
  // The second pair shares the receiving folder, the io context and the pool with the first, so
  // both receivers compete for the same name at the same time.
  Harness h2(io, pool,
             {other_a.path() + "/in", b_dir.path(), &clock, nullptr, nullptr, std::nullopt});
  const std::string s1 = make_source("mesmo.txt", 5 * 16384, 1);
  const std::string s2p = other_a.path() + "/mesmo.txt";
  write_file(s2p, random_bytes(5 * 16384, 2));
  run(io, h->upload(101, s1));
  run(io, h2.upload(102, s2p));
  for (int i = 0; i < 100000; ++i) {
    // Both harnesses step on every pass, each into its own variable. A short-circuited condition
    // would let one transfer finish before the other moved.
    const bool m1 = run(io, h->step()), m2 = run(io, h2.step());
    if (!m1 && !m2) {
      // A disk job of one side may end while the other side steps: look at both again.
      if (h->settled() && h2.settled()) break;
      run(io, h->wait_jobs());
    }
  }
  EXPECT_EQ(rec(*h->b, 101)->estado, EstadoTransferencia::Concluida);
  EXPECT_EQ(rec(*h2.b, 102)->estado, EstadoTransferencia::Concluida);
  const std::string got1 = read_file(b_dir / "mesmo.txt"),
                    got2 = read_file(b_dir / "mesmo (1).txt");
  // Timing decides which transfer gets the plain name, so either assignment is accepted. Each file
  // must still match one source completely, with no mixing of the two.
  EXPECT_TRUE((got1 == read_file(s1) && got2 == read_file(s2p)) ||
              (got1 == read_file(s2p) && got2 == read_file(s1)));
}

TEST(TransferIds, NeverZeroAndDistinct) {
  std::set<std::uint32_t> seen;
  // insert reports false for a value already in the set, so a single repeat among the 1000 ids
  // fails the test.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(next_transfer_id()).second);
  EXPECT_FALSE(seen.count(0));
}

TEST_F(EngineTest, MalformedAndStrayBlocksAreIgnored) {
  // The sizes lie just outside the valid range: 7 is one byte short of the header and 16393 is one
  // byte over the largest message.
  std::vector<std::uint8_t> seven(7), big(kMaxBlockMessage + 1);
  EXPECT_FALSE(run(io, h->b->engine->accept_blocks(seven)).has_value());
  EXPECT_FALSE(run(io, h->b->engine->accept_blocks(big)).has_value());
  // This block is well formed, but no transfer 999 exists. It must produce no answer.
  auto stray = encode_file_block(999, 0, std::vector<std::uint8_t>(10));
  EXPECT_FALSE(run(io, h->b->engine->accept_blocks(stray)).has_value());
}

}  // namespace
}  // namespace ondix::arquivos
