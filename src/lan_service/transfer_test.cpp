// File transfers between two services on loopback (discovery off), and the
// pure pieces under them: save paths, query records, the progress throttle
// and the task table.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lan_service/file_digest.h"
#include "lan_service/save_paths.h"
#include "lan_service/upload_params.h"
#include "lan_service/uuid.h"
#include "testing/lan_peers.h"

namespace qm::lan {
namespace {

namespace fs = std::filesystem;
using fixtures::awaited;
using fixtures::LoopbackPeer;
using fixtures::post;
using fixtures::request;

// ---- Save paths ----

TEST(SavePaths, NamesAreTrimmedOrRefused) {
  struct Case {
    std::string offered;
    std::optional<std::string> saved;  // nothing: refused
  };
  // The pairs sit on both sides of each boundary. nul.tar.gz is refused for the part before its
  // first dot, while .con, COM0 and COM10.txt pass. A letter and a colon at the start are refused,
  // a digit and a colon are not. The partial suffix takes 14 bytes, so 241 bytes make 255, the
  // usual limit for one file name on Linux, and 242 go over it.
  const std::vector<Case> cases = {
      {" report.pdf ", "report.pdf"},
      {"\u00A0photo.jpg\u00A0", "photo.jpg"},
      {"a\u00A0b.txt", "a\u00A0b.txt"},
      {"\nnote.txt\n", "note.txt"},
      {"a\nb.txt", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/b.txt", std::nullopt},
      {"a\\b.txt", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"...", "..."},
      {".hidden", ".hidden"},
      {".con", ".con"},
      {"con", std::nullopt},
      {"Con.txt", std::nullopt},
      {"nul.tar.gz", std::nullopt},
      {"LPT9.log", std::nullopt},
      {"com1", std::nullopt},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"con_1.txt", "con_1.txt"},
      {"COM0", "COM0"},
      {"a\u0085b", std::nullopt},
      {"a\x7f" "b", std::nullopt},
      {std::string(241, 'x'), std::string(241, 'x')},
      {std::string(242, 'x'), std::nullopt},  // no room for the partial suffix
      // Bidirectional formatting never reorders what is shown or saved.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u2067a\u200F.txt\u2069", "a.txt"},
      {" \u202E ", std::nullopt},
      {"co\u202An.txt", std::nullopt},  // no way around the reserved names either
      {"report.pdf.quenmoor-part", std::nullopt},  // never taken for a partial file
      {"report.pdf.quenmoor-part ", std::nullopt},
      {"report.quenmoor-part.pdf", "report.quenmoor-part.pdf"},
      {"C:evil", std::nullopt},
      {" z:notes", std::nullopt},
      {"1:note", "1:note"},
  };
  for (const Case& c : cases) {
    LanResult<std::string> got = check_incoming_file_name(c.offered);
    if (c.saved) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.offered;
      EXPECT_EQ(*got, *c.saved);
    } else {
      ASSERT_FALSE(got) << c.offered;
      EXPECT_EQ(got.error().kind, LanErrorKind::kInvalidPath);
      EXPECT_EQ(got.error().text, c.offered);
    }
  }
  // The name is judged after trimming, but the error carries it as it was offered, spaces
  // included.
  EXPECT_EQ(check_incoming_file_name(" con.txt ").error().text, " con.txt ");
}

TEST(SavePaths, TheSavePathStaysInTheDirectory) {
  EXPECT_EQ(*build_save_path("/home/u/Downloads", " a.txt "), fs::path("/home/u/Downloads/a.txt"));
  EXPECT_FALSE(build_save_path("/home/u/Downloads", "C:report.pdf"));
  EXPECT_FALSE(build_save_path("/home/u/Downloads", "z:notes"));
  // A directory with a .. in it is refused even though this one resolves to the same folder as
  // above.
  EXPECT_FALSE(build_save_path("/home/u/../u/Downloads", "a.txt"));
  EXPECT_EQ(partial_path("/d/photo.jpg"), fs::path("/d/photo.jpg.quenmoor-part"));
  // The number goes before the first dot, so a double extension stays whole: archive.tar.gz
  // becomes archive (2).tar.gz. A leading dot does not count as the start of an extension, which
  // is why .hidden gets its number at the end.
  EXPECT_EQ(numbered_path("/d/report.txt", 1), fs::path("/d/report (1).txt"));
  EXPECT_EQ(numbered_path("/d/archive.tar.gz", 2), fs::path("/d/archive (2).tar.gz"));
  EXPECT_EQ(numbered_path("/d/.hidden", 1), fs::path("/d/.hidden (1)"));
}

// ---- Query records ----

TEST(UploadParamsTest, OffsetAndFieldRules) {
  // %2B decodes to a plus sign, and +5 reads as 5. The unknown field extra is ignored rather than
  // refused.
  auto ok = read_upload_params("sessionId=s&fileId=f&token=t&offset=%2B5&extra=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->offset, 5u);
  EXPECT_EQ(ok->session_id, "s");
  // A missing offset is valid and stays empty. That differs from the empty text in the list below,
  // which is an error.
  EXPECT_FALSE(read_upload_params("sessionId=s&fileId=f&token=t")->offset);
  // A bare plus in a query stands for a space, so this +5 arrives as a space and a 5 and is
  // refused. The last value is 2 to the power of 64, one more than the offset type can hold.
  for (std::string bad : {"+5", "-1", "5x", "", "18446744073709551616"}) {
    EXPECT_FALSE(read_upload_params("sessionId=s&fileId=f&token=t&offset=" + bad)) << bad;
  }
  EXPECT_EQ(read_upload_params("sessionId=s&fileId=f").error(), "missing field `token`");
  // A repeated field is refused even when both values are equal.
  EXPECT_EQ(read_upload_params("sessionId=s&sessionId=s&fileId=f&token=t").error(), "duplicate field `sessionId`");
  EXPECT_EQ(read_session_params("sessionId=a%20b")->session_id, "a b");
}

// ---- Progress throttle and task table ----

TEST(TransferTable, ThrottleLetsOneReportThrough200Ms) {
  EventChannel events;
  auto store = LanStorage::open(":memory:");
  ASSERT_TRUE(store);
  auto tasks = std::make_shared<TransferTasks>(events.sender(), *store, [] { return std::optional<std::int64_t>(100); });
  // Subscribed before the first report, so that no event is raised while nobody listens.
  EventChannel::Receiver seen = events.subscribe();
  using namespace std::chrono_literals;
  auto t0 = std::chrono::steady_clock::now();
  // The times are made up from t0, so the test needs no sleeping. The report at 100 ms is dropped
  // and must not move the mark: if it did, the one at 250 ms would be 150 ms after it and be
  // dropped too. The 250 ms report then becomes the mark for the two that follow.
  ProgressReporter r(tasks, "t", 1000, t0);
  r.report(10, t0 + 100ms);   // too early after creation
  r.report(20, t0 + 250ms);   // passes
  r.report(30, t0 + 400ms);   // 150 ms after the last report
  r.report(40, t0 + 460ms);   // 210 ms after it: passes
  r.report(1000, t0 + 461ms);  // the total always passes
  r.report(1000, t0 + 462ms);
  ProgressReporter zero(tasks, "z", 0, t0);
  // No time has passed since creation, but 0 of 0 bytes is complete, so the report goes through.
  zero.report(0, t0);
  // The events are raised on the forwarding thread. Without the flush the non-blocking try_next
  // loop could end before they arrive.
  tasks->flush();
  std::vector<std::uint64_t> done;
  while (auto e = seen.try_next()) done.push_back(std::get<TransferProgress>(e->payload).bytes_done);
  EXPECT_EQ(done, (std::vector<std::uint64_t>{20, 40, 1000, 1000, 0}));
}

TEST(TransferTable, PausedStaysListedAndTheEndWritesOneRow) {
  EventChannel events;
  auto store = LanStorage::open(":memory:");
  ASSERT_TRUE(store);
  TransferTasks tasks(events.sender(), *store, [] { return std::optional<std::int64_t>(1700000000); });
  TransferRecord r{"id1", TransferDirection::kSend, "Beta", "fp", "a.bin", 5, TransferState::kTransferring, "/x/a.bin"};
  // apply is called on the test's own thread and nothing goes through the queue, so the checks
  // need no flush.
  tasks.apply(upsert_update(r));
  r.state = TransferState::kPaused;
  // A finished update with a paused record takes the same path as an upsert: it replaces the
  // record in the table and writes no row.
  tasks.apply(finished_update(r));
  ASSERT_EQ(tasks.snapshot().size(), 1u);
  EXPECT_EQ(tasks.snapshot()[0].state, TransferState::kPaused);
  EXPECT_TRUE((*store)->history(10)->empty());
  r.state = TransferState::kCanceled;
  // This end removes the task and writes the first row. The next one finds no task to erase, which
  // is harmless, and writes under the same id.
  tasks.apply(finished_update(r));
  r.state = TransferState::kCompleted;
  tasks.apply(finished_update(r));  // a later end replaces the row
  EXPECT_TRUE(tasks.snapshot().empty());
  auto rows = (*store)->history(10);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "COMPLETED");
  EXPECT_EQ((*rows)[0].finished_at, 1700000000);
  EXPECT_EQ((*rows)[0].save_path, "/x/a.bin");
}

// ---- Between two services ----

// Holds the receiver's writes to partial files whose name contains a text,
// until released; counts every byte written.
struct WriteGate {
  std::mutex mutex;
  std::condition_variable changed;
  // Doubles as the switch: an empty name means that no write is held, and release works by
  // clearing it.
  std::string hold_name;
  bool holding = false;  // a write waits now
  // Atomic because write adds to it after giving up the mutex, and the tests read it without the
  // lock.
  std::atomic<std::uint64_t> written{0};
  std::optional<std::uint64_t> fail_after;  // then ENOSPC
  // Compared with the bytes written through this gate in total, not with those of the held file.
  std::uint64_t hold_after = 0;

  ssize_t write(int fd, const void* data, std::size_t size) {
    std::unique_lock lock(mutex);
    // The check comes before the bytes are written, so when a write is held at least hold_after
    // bytes are already on disk and its own are not. The partial file's name contains the final
    // name, so holding big.bin also matches big.bin.quenmoor-part.
    if (!hold_name.empty() && written.load() >= hold_after &&
        target_of(fd).find(hold_name) != std::string::npos) {
      holding = true;
      changed.notify_all();
      // Waiting gives up the mutex, which lets hold, release and is_holding in meanwhile. The 30
      // seconds bound the wait, so a test that never releases still ends.
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold_name.empty(); });
      holding = false;
    }
    // The write that would cross the limit fails as a whole instead of being cut short, so with a
    // single writer the total stays at or under the limit.
    if (fail_after && written.load() + size > *fail_after) {
      errno = ENOSPC;
      return -1;
    }
    // The real write runs without the mutex, so a slow disk does not block the test's calls to the
    // gate.
    lock.unlock();
    ssize_t n = ::write(fd, data, size);
    if (n > 0) written += static_cast<std::uint64_t>(n);
    return n;
  }
  void hold(std::string name, std::uint64_t after = 0) {
    std::lock_guard lock(mutex);
    hold_name = std::move(name);
    hold_after = after;
  }
  // Answers false after 30 seconds without a held write. A test goes on only after true, when it
  // knows that the receiver's write is waiting.
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      hold_name.clear();
    }
    changed.notify_all();
  }
  bool is_holding() {
    std::lock_guard lock(mutex);
    return holding;
  }
  // Finds the path behind a descriptor through its link in /proc, since the write hook is given no
  // name. If the link cannot be read the result is empty, which matches no name, and the write
  // passes.
  static std::string target_of(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }
};

std::string write_file(const fs::path& path, std::size_t size, char seed = 'a') {
  std::string data(size, '\0');
  // 7919 and 251 share no factor, so the pattern repeats after 251 bytes. That does not divide the
  // usual power-of-two chunk sizes, so a chunk that is lost, doubled or swapped changes the
  // content and its digest. Another seed shifts all values and gives a different file.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 7919 % 251));
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so a test that cares about its presence
  // has to check that separately.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sender A that knows B, and a receiver B that trusts A and accepts its
// files without asking.
struct Pair {
  // The receiver keeps the bare pointer in its write hook, so the gate has to outlive the pair.
  // The tests declare the gate first for that reason, as locals are destroyed in reverse order.
  explicit Pair(WriteGate* gate = nullptr)
      : a("Alpha", [](LanServiceOptions& o) { o.upload.retry_step = std::chrono::milliseconds(10); }),
        b("Beta", [gate](LanServiceOptions& o) {
          if (gate) o.receiver.write = [gate](int fd, const void* d, std::size_t n) { return gate->write(fd, d, n); };
        }) {
    // The sender has to know the receiver's address before it can send to it by fingerprint. Trust
    // and automatic acceptance on the other side then let an upload start without a question.
    EXPECT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
    EXPECT_TRUE(b.service->store()->trust_device(a.fp(), "Alpha"));
    EXPECT_TRUE(b.service->set_auto_accept(true));
    // The files to send lie in a directory of their own below the sender's.
    outbox = a.dir->path() / "out";
    fs::create_directories(outbox);
  }
  LoopbackPeer a, b;
  fs::path outbox;
};

// The next Transfer record on `peer` that satisfies `match`.
std::optional<TransferRecord> next_record(LoopbackPeer& peer, const std::function<bool(const TransferRecord&)>& match,
                                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
  // The limit covers the whole search, not one event. Waiting in slices of one second lets the
  // loop notice the end, so it can run over by about a second. Records that do not match are
  // passed over, so a test asks for states in the order in which they occur.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<LanEvent> e = peer.wait_for(LanEventKind::kTransfer, std::chrono::seconds(1));
    if (e && match(std::get<TransferRecord>(e->payload))) return std::get<TransferRecord>(e->payload);
  }
  return std::nullopt;
}

// The direction is part of the match, so a test names the side of the transfer it means as well as
// the state.
auto state_is(TransferState state, TransferDirection direction) {
  return [state, direction](const TransferRecord& r) { return r.state == state && r.direction == direction; };
}

TEST(Transfer, PauseAtHalfResumesWithOnlyTheRemainder) {
  WriteGate gate;
  Pair p(&gate);
  constexpr std::size_t kSize = 64 * 1024 * 1024;
  std::string data = write_file(p.outbox / "big.bin", kSize);
  gate.hold("big.bin", kSize / 2);
  // send_files ends only when the transfer has ended or paused. It runs on a thread of its own so
  // that this one can pause it meanwhile.
  auto sending = std::async(std::launch::async, [&] { return awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "big.bin"})); });
  ASSERT_TRUE(gate.wait_held());
  std::optional<TransferRecord> started = next_record(p.a, state_is(TransferState::kTransferring, TransferDirection::kSend));
  ASSERT_TRUE(started);
  // Progress is what the receiver holds.
  std::optional<LanEvent> progress = p.a.wait_for(LanEventKind::kProgress);
  ASSERT_TRUE(progress);
  EXPECT_EQ(std::get<TransferProgress>(progress->payload).bytes_total, kSize);
  // The pause is asked for while the receiver's write is still held, and the send also ends before
  // the release below. Neither may depend on the receiver's disk.
  ASSERT_TRUE(awaited(p.a.service->pause_transfer(started->id)));
  auto sent = sending.get();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->empty());  // paused: not listed
  gate.release();
  ASSERT_TRUE(next_record(p.a, state_is(TransferState::kPaused, TransferDirection::kSend)));
  // After this record the receiver has stopped writing, so the count read next stays still until
  // the resume.
  ASSERT_TRUE(next_record(p.b, state_is(TransferState::kPaused, TransferDirection::kReceive)));
  std::uint64_t before = gate.written.load();
  // The hold began at 32 MiB or later, and the pause came before the rest was written. The count
  // therefore lies between half and the whole.
  EXPECT_GE(before, kSize / 2);
  EXPECT_LT(before, kSize);
  auto paused = p.a.service->transfers();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].state, TransferState::kPaused);

  LanStatus resumed = awaited(p.a.service->resume_transfer(started->id));
  ASSERT_TRUE(resumed) << resumed.error().display();
  // The count covers both runs. If 33 MiB were stored before the pause, the resume may add 31 MiB
  // and no more; a restart from zero would end far above 64 MiB.
  EXPECT_EQ(gate.written.load(), kSize);  // nothing was sent twice
  std::optional<TransferRecord> done = next_record(p.b, state_is(TransferState::kCompleted, TransferDirection::kReceive));
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->save_path);
  EXPECT_EQ(*file_sha256(*done->save_path), *file_sha256(p.outbox / "big.bin"));
  EXPECT_FALSE(fs::exists(partial_path(*done->save_path)));
  // The history rows are written by the forwarding threads, so both are flushed before the stores
  // are read.
  p.a.service->tasks()->flush();
  p.b.service->tasks()->flush();
  auto sender_rows = p.a.service->store()->history(10);
  ASSERT_EQ(sender_rows->size(), 1u);
  EXPECT_EQ((*sender_rows)[0].state, "COMPLETED");
  // The pause and the resume belong to one task: the row carries the id the transfer started with.
  EXPECT_EQ((*sender_rows)[0].id, started->id);
  auto receiver_rows = p.b.service->store()->history(10);
  ASSERT_EQ(receiver_rows->size(), 1u);  // none while paused, one at the end
  EXPECT_EQ((*receiver_rows)[0].state, "COMPLETED");
  // A completed transfer is neither paused nor running, so both calls fail, each with its own
  // text.
  EXPECT_EQ(awaited(p.a.service->resume_transfer(started->id)).error().text, "no paused transfer under this id");
  EXPECT_EQ(awaited(p.a.service->pause_transfer(started->id)).error().text, "no transfer runs under this id");
}

// The whole body has left the sender (it waits in socket buffers) when the
// sender pauses: the receiver must not complete the file behind the
// sender's back, but keep it as a partial that the resume then only checks.
TEST(Transfer, APauseAfterTheLastBytesLeftKeepsThemPartialForTheResume) {
  WriteGate gate;
  Pair p(&gate);
  constexpr std::size_t kSize = 16 * 1024;  // fits in the buffers between the two
  write_file(p.outbox / "small.bin", kSize);
  // With no byte count given, the very first write is held and nothing of the file is on disk yet.
  gate.hold("small.bin");
  auto sending = std::async(std::launch::async, [&] { return awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "small.bin"})); });
  ASSERT_TRUE(gate.wait_held());
  std::optional<TransferRecord> started = next_record(p.a, state_is(TransferState::kTransferring, TransferDirection::kSend));
  ASSERT_TRUE(started);
  // Returns once the sender's upload connection is gone.
  ASSERT_TRUE(awaited(p.a.service->pause_transfer(started->id)));
  // The order matters. The connection is closed first and the write let go afterwards, so the
  // receiver stores the last bytes when the sender is already gone.
  gate.release();
  auto sent = sending.get();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->empty());
  ASSERT_TRUE(next_record(p.b, state_is(TransferState::kPaused, TransferDirection::kReceive)));
  // All 16 KiB may be there, yet the file must still carry its partial name: completing it now
  // would contradict the pause the sender reported.
  EXPECT_FALSE(fs::exists(p.b.dir->path() / "small.bin"));
  EXPECT_TRUE(fs::exists(partial_path(p.b.dir->path() / "small.bin")));

  LanStatus resumed = awaited(p.a.service->resume_transfer(started->id));
  ASSERT_TRUE(resumed) << resumed.error().display();
  ASSERT_TRUE(next_record(p.b, state_is(TransferState::kCompleted, TransferDirection::kReceive)));
  // The partial already had its full length, so the resume adds no bytes. It checks what is there
  // and gives the file its final name.
  EXPECT_EQ(gate.written.load(), kSize);  // nothing was written twice
  EXPECT_EQ(*file_sha256(p.b.dir->path() / "small.bin"), *file_sha256(p.outbox / "small.bin"));
  EXPECT_FALSE(fs::exists(partial_path(p.b.dir->path() / "small.bin")));
  // A received file is the user's alone, like every other file of ours.
  EXPECT_EQ(qm::test::mode_of(p.b.dir->path() / "small.bin"), 0600u);
}

TEST(Transfer, ThreeFilesWithTheSecondCancelled) {
  WriteGate gate;
  Pair p(&gate);
  // The three sizes cover a small file, one large enough to be caught in the middle, and an empty
  // one that has no body but must still be created.
  write_file(p.outbox / "one.bin", 1000);
  write_file(p.outbox / "two.bin", 4 * 1024 * 1024);
  write_file(p.outbox / "three.bin", 0);
  gate.hold("two.bin");
  auto sending = std::async(std::launch::async, [&] {
    return awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "one.bin", p.outbox / "two.bin", p.outbox / "three.bin"}));
  });
  ASSERT_TRUE(gate.wait_held());
  p.a.service->tasks()->flush();  // the first file's end is applied
  std::vector<TransferRecord> live = p.a.service->transfers();
  // The files go one after the other. The first has left the table, the second is held, and the
  // third is not listed until its turn comes.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].file_name, "two.bin");
  awaited(p.a.service->cancel_transfer(live[0].id));
  // The send ends before the gate is released. The third file therefore has to get through while
  // the write of the second still waits.
  auto sent = sending.get();
  gate.release();
  ASSERT_TRUE(sent) << sent.error().display();
  // Cancelling one file does not fail the whole send. The cancelled one is missing from the
  // result, and the other two are listed.
  ASSERT_EQ(sent->size(), 2u);
  p.a.service->tasks()->flush();
  auto rows = p.a.service->store()->history(10);
  // Keyed by file name, so the check does not depend on the order in which the store returns the
  // rows.
  std::map<std::string, std::string> states;
  for (const HistoryRecord& r : *rows) states[r.file_name] = r.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"one.bin", "COMPLETED"}, {"two.bin", "CANCELED"}, {"three.bin", "COMPLETED"}}));
  EXPECT_EQ(read_file(p.b.dir->path() / "three.bin"), "");
  EXPECT_FALSE(fs::exists(p.b.dir->path() / "two.bin"));
  // The receiver was told: it keeps nothing of the cancelled file.
  ASSERT_TRUE(next_record(p.b, [](const TransferRecord& r) {
    return r.file_name == "two.bin" && r.state == TransferState::kCanceled;
  }));
  EXPECT_FALSE(fs::exists(partial_path(p.b.dir->path() / "two.bin")));
}

TEST(Transfer, CancellingAPausedSendEndsItCanceledWithItsHistoryRow) {
  WriteGate gate;
  Pair p(&gate);
  write_file(p.outbox / "held.bin", 4 * 1024 * 1024);
  gate.hold("held.bin");
  auto sending = std::async(std::launch::async, [&] { return awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "held.bin"})); });
  ASSERT_TRUE(gate.wait_held());
  std::optional<TransferRecord> started = next_record(p.a, state_is(TransferState::kTransferring, TransferDirection::kSend));
  ASSERT_TRUE(started);
  ASSERT_TRUE(awaited(p.a.service->pause_transfer(started->id)));
  // A paused send counts as a success, so the future holds a value here and not an error.
  ASSERT_TRUE(sending.get());
  gate.release();
  ASSERT_TRUE(next_record(p.a, state_is(TransferState::kPaused, TransferDirection::kSend)));

  // No upload is running at this point, so there is no job that would notice the cancel and end
  // itself. The cancel has to finish the task, raise the event and write the row.
  awaited(p.a.service->cancel_transfer(started->id));
  std::optional<TransferRecord> ended = next_record(p.a, state_is(TransferState::kCanceled, TransferDirection::kSend));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->id, started->id);
  // The end is reported with the record's original path, not with a blank one.
  EXPECT_EQ(ended->save_path, started->save_path);
  p.a.service->tasks()->flush();
  EXPECT_TRUE(p.a.service->transfers().empty());
  auto rows = p.a.service->store()->history(10);
  ASSERT_TRUE(rows);
  // The pause wrote no row, so the cancel accounts for the single one.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, started->id);
  EXPECT_EQ((*rows)[0].state, "CANCELED");
  EXPECT_EQ((*rows)[0].file_name, "held.bin");
  // Nothing is left to resume, and a second cancel changes nothing.
  EXPECT_EQ(awaited(p.a.service->resume_transfer(started->id)).error().text, "no paused transfer under this id");
  awaited(p.a.service->cancel_transfer(started->id));
  p.a.service->tasks()->flush();
  EXPECT_EQ(p.a.service->store()->history(10)->size(), 1u);
}

// What the receiving user sees of the sender's pause, resume and cancel:
// the reception reads PAUSED, goes on under the same task without a second
// question, and a cancel ends it CANCELED with its partial file removed.
TEST(Transfer, TheSendersPauseResumeAndCancelReadAsSuchOnTheReceiver) {
  WriteGate gate;
  Pair p(&gate);
  // Pair switched automatic acceptance on. It is turned off here so that each new offer raises a
  // question the test can count.
  ASSERT_TRUE(p.b.service->set_auto_accept(false));
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  write_file(p.outbox / "film.bin", kSize);
  write_file(p.outbox / "draft.bin", kSize, 'q');
  auto accept_next = [&] {
    std::optional<LanEvent> asked = p.b.wait_for(LanEventKind::kIncoming, std::chrono::seconds(30));
    if (asked) {
      EXPECT_TRUE(p.b.service->respond_incoming(std::get<IncomingOffer>(asked->payload).task_id, true, {}));
    }
    return asked.has_value();
  };
  // Pauses the file once half of it is held; the receiving task.
  auto send_and_pause = [&](const char* name) -> std::optional<std::string> {
    // The gate counts over all files, so the threshold is relative to what is written already. For
    // film.bin it is 0 + 2 MiB. When draft.bin starts, film.bin has added its 4 MiB, so the
    // threshold is 4 + 2 = 6 MiB, again half of the file.
    gate.hold(name, gate.written.load() + kSize / 2);
    auto sending = std::async(std::launch::async, [&] { return awaited(p.a.service->send_files(p.b.fp(), {p.outbox / name})); });
    // The send waits for the receiving user's answer. It has to be given from this thread while
    // the other one is blocked in send_files.
    EXPECT_TRUE(accept_next());
    EXPECT_TRUE(gate.wait_held());
    // Matches by name as well, so that a late record of the film is not taken for the draft.
    auto running = [name](TransferDirection direction) {
      return [name, direction](const TransferRecord& r) {
        return r.file_name == name && r.state == TransferState::kTransferring && r.direction == direction;
      };
    };
    std::optional<TransferRecord> sent = next_record(p.a, running(TransferDirection::kSend));
    std::optional<TransferRecord> got = next_record(p.b, running(TransferDirection::kReceive));
    EXPECT_TRUE(sent && got);
    if (!sent || !got) return std::nullopt;
    EXPECT_TRUE(awaited(p.a.service->pause_transfer(sent->id)));
    gate.release();
    EXPECT_TRUE(sending.get());
    std::optional<TransferRecord> paused = next_record(p.b, state_is(TransferState::kPaused, TransferDirection::kReceive));
    EXPECT_TRUE(paused);
    // The pause must show up on the reception that was running, not as a new task with another id.
    EXPECT_EQ(paused ? paused->id : "", got->id);
    return sent->id;
  };

  std::optional<std::string> film = send_and_pause("film.bin");
  ASSERT_TRUE(film);
  LanStatus resumed = awaited(p.a.service->resume_transfer(*film));
  ASSERT_TRUE(resumed) << resumed.error().display();
  std::optional<TransferRecord> completed =
      next_record(p.b, state_is(TransferState::kCompleted, TransferDirection::kReceive));
  ASSERT_TRUE(completed);
  // The earlier acceptance also covers the resume. The wait is short because a question, had there
  // been one, would have come before the completion.
  EXPECT_FALSE(p.b.wait_for(LanEventKind::kIncoming, std::chrono::milliseconds(100)));  // not asked again
  EXPECT_EQ(*file_sha256(p.b.dir->path() / "film.bin"), *file_sha256(p.outbox / "film.bin"));

  std::optional<std::string> draft = send_and_pause("draft.bin");
  ASSERT_TRUE(draft);
  fs::path partial = partial_path(p.b.dir->path() / "draft.bin");
  EXPECT_TRUE(fs::exists(partial));
  // The cancel is made on the sender's side and names the sender's task, although no upload is
  // open. The receiver has to be told about it in order to end its own task.
  awaited(p.a.service->cancel_transfer(*draft));
  std::optional<TransferRecord> cancelled =
      next_record(p.b, state_is(TransferState::kCanceled, TransferDirection::kReceive));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(fs::exists(partial));
  // The end is applied on the forwarding thread; after the flush both the table and the row are up
  // to date.
  p.b.service->tasks()->flush();
  EXPECT_TRUE(p.b.service->transfers().empty());
  std::map<std::string, std::string> states;
  auto rows = p.b.service->store()->history(10);
  ASSERT_TRUE(rows);
  for (const HistoryRecord& r : *rows) states[r.file_name] = r.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"film.bin", "COMPLETED"}, {"draft.bin", "CANCELED"}}));
}

// The receiving user may drop a paused reception: its partial file goes.
TEST(Transfer, TheReceiverCancelsAPausedReception) {
  WriteGate gate;
  Pair p(&gate);
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  write_file(p.outbox / "held.bin", kSize);
  gate.hold("held.bin", kSize / 2);
  auto sending = std::async(std::launch::async, [&] { return awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "held.bin"})); });
  ASSERT_TRUE(gate.wait_held());
  std::optional<TransferRecord> sent = next_record(p.a, state_is(TransferState::kTransferring, TransferDirection::kSend));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(awaited(p.a.service->pause_transfer(sent->id)));
  gate.release();
  ASSERT_TRUE(sending.get());
  std::optional<TransferRecord> paused = next_record(p.b, state_is(TransferState::kPaused, TransferDirection::kReceive));
  ASSERT_TRUE(paused);
  // Uses the id of the reception taken from the receiver's own record, since the cancel is
  // addressed to the receiving service.
  awaited(p.b.service->cancel_transfer(paused->id));
  ASSERT_TRUE(next_record(p.b, state_is(TransferState::kCanceled, TransferDirection::kReceive)));
  EXPECT_FALSE(fs::exists(partial_path(p.b.dir->path() / "held.bin")));
}

TEST(Transfer, StoppingTheServiceEndsTheRunningSendCanceledAndLeavesTheOtherFiles) {
  WriteGate gate;
  Pair p(&gate);
  write_file(p.outbox / "first.bin", 4 * 1024 * 1024);
  write_file(p.outbox / "second.bin", 1000);
  // Holding the first file from its first write makes sure that the second has not been started
  // when the service stops.
  gate.hold("first.bin");
  auto sending = std::async(std::launch::async, [&] {
    return awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "first.bin", p.outbox / "second.bin"}));
  });
  ASSERT_TRUE(gate.wait_held());
  std::optional<TransferRecord> started = next_record(p.a, state_is(TransferState::kTransferring, TransferDirection::kSend));
  ASSERT_TRUE(started);
  // Returns once the running job has ended.
  p.a.service->stop();
  // Released only after the stop has returned, so stopping the sender must not depend on the
  // receiver's disk.
  gate.release();
  auto sent = sending.get();
  // Stopping fails the whole send with kCanceled. That differs from cancelling a single file,
  // after which the send goes on and succeeds with the others.
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, LanErrorKind::kCanceled);
  // The receiver sees the sender go away and keeps the file for its return.
  EXPECT_TRUE(next_record(p.b, state_is(TransferState::kPaused, TransferDirection::kReceive)));

  // The task table still works after the stop, so the last end can be flushed and its row read.
  p.a.service->tasks()->flush();
  EXPECT_TRUE(p.a.service->transfers().empty());
  auto rows = p.a.service->store()->history(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);  // the second file never started
  EXPECT_EQ((*rows)[0].id, started->id);
  EXPECT_EQ((*rows)[0].state, "CANCELED");
  EXPECT_FALSE(fs::exists(p.b.dir->path() / "second.bin"));

  // Sending works again once the service runs again.
  ASSERT_TRUE(p.a.service->start());
  // The file that was left out is sent by a new call; nothing continues the earlier list by
  // itself.
  auto again = awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "second.bin"}));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->size(), 1u);
}

TEST(Transfer, ReceiverCancelMidStreamEndsCanceledAndRemovesThePartial) {
  WriteGate gate;
  Pair p(&gate);
  write_file(p.outbox / "movie.bin", 4 * 1024 * 1024);
  // With a threshold of one byte the first write passes and a later one is held. The partial file
  // then has content when the cancel comes, which a hold from zero would not give.
  gate.hold("movie.bin", 1);
  auto sending = std::async(std::launch::async, [&] { return awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "movie.bin"})); });
  ASSERT_TRUE(gate.wait_held());
  std::optional<TransferRecord> receiving =
      next_record(p.b, state_is(TransferState::kTransferring, TransferDirection::kReceive));
  ASSERT_TRUE(receiving);
  // The cancel returns while the write is still held, so it does not wait for the disk. The
  // partial file is checked after the release and the CANCELED record.
  awaited(p.b.service->cancel_transfer(receiving->id));
  gate.release();
  ASSERT_TRUE(next_record(p.b, state_is(TransferState::kCanceled, TransferDirection::kReceive)));
  auto sent = sending.get();
  ASSERT_FALSE(sent);  // the receiver dropped the file: every retry is refused
  // The sender learns of the cancel through refused requests, so its error is an HTTP one and not
  // kCanceled.
  EXPECT_EQ(sent.error().kind, LanErrorKind::kHttp);
  EXPECT_FALSE(fs::exists(partial_path(p.b.dir->path() / "movie.bin")));
  EXPECT_FALSE(fs::exists(p.b.dir->path() / "movie.bin"));
}

TEST(Transfer, AnExistingFileIsNeverReplaced) {
  Pair p;
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // anything is sent.
  std::ofstream(p.b.dir->path() / "report.txt") << "mine";
  write_file(p.outbox / "report.txt", 300);
  auto sent = awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "report.txt"}));
  ASSERT_TRUE(sent) << sent.error().display();
  std::optional<TransferRecord> done = next_record(p.b, state_is(TransferState::kCompleted, TransferDirection::kReceive));
  ASSERT_TRUE(done);
  // The record shows the name really used, not the one that was offered.
  EXPECT_EQ(done->save_path, (p.b.dir->path() / "report (1).txt").string());
  EXPECT_EQ(read_file(p.b.dir->path() / "report.txt"), "mine");
  EXPECT_EQ(read_file(p.b.dir->path() / "report (1).txt"), read_file(p.outbox / "report.txt"));
}

TEST(Transfer, FullDiskEndsFailedAndTheNextSendResumes) {
  WriteGate gate;
  // The limit is set before the services start, so the first upload already meets it: 3 MiB fit,
  // the file has 8 MiB.
  gate.fail_after = 3 * 1024 * 1024;
  Pair p(&gate);
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  write_file(p.outbox / "disk.bin", kSize);
  auto first = awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "disk.bin"}));
  ASSERT_FALSE(first);  // the sender sees the failure
  // A full disk ends the reception as FAILED but keeps the partial file. The stored bytes are
  // good, and a later send can build on them.
  ASSERT_TRUE(next_record(p.b, state_is(TransferState::kFailed, TransferDirection::kReceive)));
  fs::path partial = partial_path(p.b.dir->path() / "disk.bin");
  ASSERT_TRUE(fs::exists(partial));
  std::uint64_t kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  // The upper bound follows from the gate, which fails a write as a whole when it would go past 3
  // MiB.
  EXPECT_LE(kept, 3u * 1024 * 1024);

  gate.fail_after.reset();
  auto second = awaited(p.a.service->send_files(p.b.fp(), {p.outbox / "disk.bin"}));
  ASSERT_TRUE(second) << second.error().display();
  // Both attempts together wrote 8 MiB. With 3 MiB kept, the second may add 5 MiB; a fresh start
  // would have made it 11 MiB.
  EXPECT_EQ(gate.written.load(), kSize);  // the kept bytes were not sent again
  EXPECT_EQ(*file_sha256(p.b.dir->path() / "disk.bin"), *file_sha256(p.outbox / "disk.bin"));
  p.b.service->tasks()->flush();
  auto rows = p.b.service->store()->history(10);
  // The COMPLETED end took the place of the FAILED one instead of adding a second row, as ends
  // under the same task id do.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "COMPLETED");
}

// A LocalSend v2 sender: no client certificate, no offset, the user asked.
struct RawSender {
  LoopbackPeer& b;
  DeviceInfo info{"Phone", "2.1", "Pixel", DeviceType::kPhone, "ABCDEF", 53317, PeerProtocol::kHttps, true};

  // Offers one file and accepts it for the user. The caller's JSON has to use the id f1, because
  // the offer is keyed by it and upload looks up its token under that name.
  PrepareUploadResponse offer(const std::string& file_json) {
    std::string body = R"({"info":)" + write_json(info) + R"(,"files":{"f1":)" + file_json + "}}";
    // The receiver answers the request only after the user has decided, so the request runs on
    // another thread while this one takes the question and accepts it.
    auto answer = std::async(std::launch::async, [&] {
      return request(post(b.address(), "/api/localsend/v2/prepare-upload", body, nullptr));
    });
    std::optional<LanEvent> asked = b.wait_for(LanEventKind::kIncoming);
    EXPECT_TRUE(asked);
    if (asked) {
      EXPECT_TRUE(b.service->respond_incoming(std::get<IncomingOffer>(asked->payload).task_id, true, std::nullopt));
    }
    LanResult<PeerResponse> got = answer.get();
    EXPECT_TRUE(got);
    EXPECT_EQ(got->status, 200u);
    return *read_prepare_upload_response(got->body, Trailing::kRefuse).value;
  }
  // Sends the body without an offset, which asks for the file from its beginning. The session id
  // and the token come from the answer to the offer.
  LanResult<PeerResponse> upload(const PrepareUploadResponse& session, const std::string& data) {
    PeerRequest r = post(b.address(),
                         "/api/localsend/v2/upload?sessionId=" + session.session_id + "&fileId=f1&token=" +
                             session.files.at("f1"),
                         data, nullptr);
    r.content_type = "application/octet-stream";
    return request(r);
  }
};

TEST(Transfer, LocalSendSenderWithoutCertificateOrOffset) {
  LoopbackPeer b("Beta");
  RawSender sender{b};
  std::string data = "hello from a phone";
  // A partial left from an earlier run does not block or mix in.
  write_file(partial_path(b.dir->path() / "hi.txt"), 5, 'z');
  // The declared size, 18, is the exact length of the text in data.
  PrepareUploadResponse session =
      sender.offer(R"({"id":"f1","fileName":"hi.txt","size":18,"fileType":"text/plain"})");
  // The body is longer than the declared size. Only the first 18 bytes are counted and stored, and
  // the upload still succeeds.
  LanResult<PeerResponse> up = sender.upload(session, data + "trailing bytes never written");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200u);
  EXPECT_EQ(up->body, R"({"received":18})");
  EXPECT_EQ(read_file(b.dir->path() / "hi.txt"), data);
  // value_or(true) turns a failed lookup into a failed test, so an error in the store cannot pass
  // for a no.
  EXPECT_FALSE(b.service->store()->is_trusted("").value_or(true));
}

// Partial files that no transfer of this run started (the user's own, a
// planted one, another sender's) are never removed, written or resumed into.
TEST(Transfer, OnlyTheTransfersOwnPartialFileIsEverTouched) {
  LoopbackPeer b("Beta");
  RawSender sender{b};
  fs::path users = partial_path(b.dir->path() / "notes.txt");
  { std::ofstream(users) << "the user's own"; }
  // The partial name of notes.txt is already in use by the user's file, so this transfer moves on
  // to notes (1).txt, as the check further down shows.
  PrepareUploadResponse first = sender.offer(R"({"id":"f1","fileName":"notes.txt","size":4,"fileType":"t"})");
  EXPECT_EQ(sender.upload(first, "ab")->body, R"({"received":2})");  // paused halfway

  // Another sender offers the same name: its partial file is a third one.
  RawSender other{b};
  // A different fingerprint makes this another sender, which must not continue the first one's
  // partial file.
  other.info.fingerprint = "OTHER";
  PrepareUploadResponse second = other.offer(R"({"id":"f1","fileName":"notes.txt","size":3,"fileType":"t"})");
  EXPECT_EQ(other.upload(second, "xyz")->status, 200u);
  // The final name notes.txt was still free. What was taken was its partial name, so the second
  // transfer used a different one while receiving and then got the name it had asked for.
  EXPECT_EQ(read_file(b.dir->path() / "notes.txt"), "xyz");
  EXPECT_EQ(read_file(users), "the user's own");
  EXPECT_EQ(read_file(b.dir->path() / "notes (1).txt.quenmoor-part"), "ab");

  // A file planted at the first transfer's partial name after it was chosen
  // is left alone; the upload is refused.
  PrepareUploadResponse third = other.offer(R"({"id":"f1","fileName":"late.txt","size":3,"fileType":"t"})");
  { std::ofstream(partial_path(b.dir->path() / "late.txt")) << "planted"; }
  EXPECT_EQ(other.upload(third, "xyz")->status, 409u);
  EXPECT_EQ(read_file(partial_path(b.dir->path() / "late.txt")), "planted");

  // An offered name with the partial suffix is refused before anyone is
  // asked.
  LanResult<PeerResponse> suffixed =
      request(post(b.address(), "/api/localsend/v2/prepare-upload",
                   R"({"info":)" + write_json(sender.info) +
                       R"(,"files":{"f1":{"id":"f1","fileName":"report.pdf.quenmoor-part","size":1,"fileType":"t"}}})",
                   nullptr));
  ASSERT_TRUE(suffixed);
  EXPECT_EQ(suffixed->status, 400u);
  // The earlier questions were consumed by offer, so any event here would come from the refused
  // name.
  EXPECT_FALSE(b.wait_for(LanEventKind::kIncoming, std::chrono::milliseconds(200)));
}

// An offer that holds a name no file could be saved under is refused (400)
// at once: the user is never asked about it.
TEST(Transfer, OffersWithUnsavableNamesAreRefusedBeforeAsking) {
  LoopbackPeer b("Beta");
  DeviceInfo info{"Phone", "2.1", "Pixel", DeviceType::kPhone, "ABCDEF", 53317, PeerProtocol::kHttps, true};
  // The doubled backslash leaves a JSON escape in the body, which turns into a zero character only
  // when the receiver parses it.
  for (const char* name : {"../x", "CON", "a/b", "C:evil", "x\\u0000y", "nul.txt"}) {
    // A harmless file goes along in each offer, so the test also shows that one bad name refuses
    // the offer as a whole.
    std::string body = R"({"info":)" + write_json(info) +
                       R"(,"files":{"ok":{"id":"ok","fileName":"fine.txt","size":1,"fileType":"t"},)"
                       R"("f1":{"id":"f1","fileName":")" + name + R"(","size":1,"fileType":"t"}}})";
    // Sent from the test's own thread, with nobody there to answer a question. The 400 has to come
    // without one.
    LanResult<PeerResponse> got = request(post(b.address(), "/api/localsend/v2/prepare-upload", body, nullptr));
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->status, 400u) << name;
  }
  EXPECT_FALSE(b.wait_for(LanEventKind::kIncoming, std::chrono::milliseconds(200)));
}

TEST(Transfer, DigestMismatchDeletesThePartialAndEndsFailed) {
  LoopbackPeer b("Beta");
  RawSender sender{b};
  // The digest has the right form, 64 hex digits, but does not belong to the bytes sent. The
  // refusal comes from the comparison and not from parsing.
  PrepareUploadResponse session = sender.offer(
      R"({"id":"f1","fileName":"x.bin","size":3,"fileType":"application/octet-stream","sha256":")" +
      std::string(64, '0') + R"("})");
  LanResult<PeerResponse> up = sender.upload(session, "abc");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 422u);
  ASSERT_TRUE(next_record(b, state_is(TransferState::kFailed, TransferDirection::kReceive)));
  // Unlike after a full disk, nothing is kept. The file had its full length and was still wrong,
  // so there is nothing a resume could add.
  EXPECT_FALSE(fs::exists(partial_path(b.dir->path() / "x.bin")));
  EXPECT_FALSE(fs::exists(b.dir->path() / "x.bin"));
  LanResult<PeerResponse> again = sender.upload(session, "abc");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409u);  // the session ended with its only file

  // An upper-case digest of the right bytes is the same digest.
  std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";  // "abc"
  // The value is the well-known SHA-256 of the three letters abc, written in capitals.
  PrepareUploadResponse ok = sender.offer(
      R"({"id":"f1","fileName":"y.bin","size":3,"fileType":"application/octet-stream","sha256":")" + upper + R"("})");
  LanResult<PeerResponse> good = sender.upload(ok, "abc");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200u);
}

TEST(Transfer, OffsetRuleAndDuplicateNames) {
  LoopbackPeer b("Beta");
  RawSender sender{b};
  // The second name differs by a leading space. It is trimmed away, so both files ask for same.txt
  // within one session.
  std::string body = R"({"info":)" + write_json(sender.info) +
                     R"(,"files":{"f1":{"id":"f1","fileName":"same.txt","size":4,"fileType":"t"},)"
                     R"("f2":{"id":"f2","fileName":" same.txt","size":4,"fileType":"t"}}})";
  auto answer = std::async(std::launch::async, [&] {
    return request(post(b.address(), "/api/localsend/v2/prepare-upload", body, nullptr));
  });
  std::optional<LanEvent> asked = b.wait_for(LanEventKind::kIncoming);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(b.service->respond_incoming(std::get<IncomingOffer>(asked->payload).task_id, true, std::nullopt));
  LanResult<PeerResponse> got = answer.get();
  ASSERT_TRUE(got);
  PrepareUploadResponse session = *read_prepare_upload_response(got->body, Trailing::kRefuse).value;
  // The offset is passed as a ready piece of the query, so an empty string leaves the field out
  // entirely.
  auto upload = [&](const std::string& file, const std::string& offset, const std::string& data) {
    std::string target = "/api/localsend/v2/upload?sessionId=" + session.session_id + "&fileId=" + file +
                         "&token=" + session.files.at(file) + offset;
    return request(post(b.address(), target, data, nullptr));
  };
  // Two of four bytes: the body ends early, which is no error. The answer tells the sender how
  // much is held.
  LanResult<PeerResponse> part = upload("f1", "&offset=0", "ab");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->body, R"({"received":2})");
  // Two bytes are held, so the one acceptable offset is 2. The refusal repeats the held count,
  // from which the sender can see where to go on.
  LanResult<PeerResponse> wrong = upload("f1", "&offset=1", "b");
  EXPECT_EQ(wrong->status, 409u);
  EXPECT_EQ(wrong->body, R"({"received":2})");
  EXPECT_EQ(upload("f1", "", "x")->status, 409u);  // no offset while bytes are held
  // The escaped plus reads as +2, which is the same as 2. The upload continues there and completes
  // abcd.
  EXPECT_EQ(upload("f1", "&offset=%2B2", "cd")->status, 200u);
  EXPECT_EQ(upload("f2", "", "wxyz")->status, 200u);
  EXPECT_EQ(read_file(b.dir->path() / "same.txt"), "abcd");
  EXPECT_EQ(read_file(b.dir->path() / "same (1).txt"), "wxyz");
  // f1 is complete by now, but an offset that cannot be parsed is answered first, with 400 and not
  // with a conflict.
  LanResult<PeerResponse> bad = upload("f1", "&offset=-1", "");
  EXPECT_EQ(bad->status, 400u);
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(bad->body.rfind("Failed to deserialize query string: ", 0), 0u);
}

TEST(Transfer, OnePartialFileOneWriterAndCancelRemovesPartials) {
  WriteGate gate;
  LoopbackPeer b("Beta", [&gate](LanServiceOptions& o) {
    o.receiver.write = [&gate](int fd, const void* d, std::size_t n) { return gate.write(fd, d, n); };
  });
  RawSender sender{b};
  PrepareUploadResponse session =
      sender.offer(R"({"id":"f1","fileName":"one.bin","size":10,"fileType":"application/octet-stream"})");
  gate.hold("one.bin");
  // Five of the ten declared bytes. The first write is held, so this upload stays open while the
  // second one is tried.
  auto first = std::async(std::launch::async, [&] { return sender.upload(session, "01234"); });
  ASSERT_TRUE(gate.wait_held());
  LanResult<PeerResponse> second = sender.upload(session, "56789");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409u);  // the partial file has a writer already
  gate.release();
  LanResult<PeerResponse> short_body = first.get();
  ASSERT_TRUE(short_body);
  // The count is 5: the refused upload added nothing to the file, and the first one was not
  // disturbed by it.
  EXPECT_EQ(short_body->body, R"({"received":5})");
  fs::path partial = partial_path(b.dir->path() / "one.bin");
  EXPECT_EQ(read_file(partial), "01234");

  // The sender's cancel ends the session and removes what it left.
  LanResult<PeerResponse> cancelled =
      request(post(b.address(), "/api/localsend/v2/cancel?sessionId=" + session.session_id, "", nullptr));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200u);
  EXPECT_FALSE(fs::exists(partial));
  // The cancel ended the session, so its token no longer opens an upload, although the file was
  // never completed.
  EXPECT_EQ(sender.upload(session, "56789")->status, 409u);
}

// An io_context with one thread, as the client's runtime has, for a
// service to share with its owner's other coroutines.
struct SharedIo {
  // The order of the members matters. The context comes first and the thread last, so the thread
  // starts when everything it uses exists and is joined before the context is destroyed.
  boost::asio::io_context io;
  // Without the guard, run would return as soon as there is nothing to do, possibly before the
  // first service uses the context.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::jthread thread{[this] { io.run(); }};
  ~SharedIo() {
    work.reset();
    // Stops the loop even if handlers are still waiting. The thread member is then joined when it
    // is destroyed, right after this body.
    io.stop();
  }
};

// A disk that stalls under a received file holds only the blocking pool,
// never the io_context: on a single io thread of its own or on its owner's
// (shared with the owner's other coroutines), the receiver still answers
// other peers and the owner's coroutines still run while the write waits;
// a stop from another thread meanwhile ends once the write returns, and
// leaves a shared context running.
TEST(Transfer, AStalledWriteLeavesTheIoThreadFree) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the owner's io_context" : "an io_context of its own");
    // The context, the pool and the gate are declared outside the inner block. The service uses
    // them and is gone before they are.
    SharedIo owner;
    boost::asio::thread_pool pool(2);
    WriteGate gate;
    {
      LoopbackPeer b("Beta", [&](LanServiceOptions& o) {
        // With a single thread the proof is strict: if the held write ran on it, nobody would be
        // left to answer the request below.
        o.io_threads = 1;
        if (shared) {
          o.io = &owner.io;
          o.blocking = pool.get_executor();
        }
        o.receiver.write = [&gate](int fd, const void* d, std::size_t n) { return gate.write(fd, d, n); };
      });
      // A failed check below never leaves the write held.
      struct Release {
        WriteGate& gate;
        ~Release() { gate.release(); }
      } release{gate};
      RawSender sender{b};
      PrepareUploadResponse session =
          sender.offer(R"({"id":"f1","fileName":"slow.bin","size":10,"fileType":"application/octet-stream"})");
      gate.hold("slow.bin");
      auto first = std::async(std::launch::async, [&] { return sender.upload(session, "0123456789"); });
      ASSERT_TRUE(gate.wait_held());

      // Another peer, and (when shared) another of the owner's coroutines: a
      // timer on the same io_context.
      PeerRequest ask = post(b.address(), "/api/localsend/v2/register", write_json(sender.info), nullptr);
      // Five seconds is well below the 30 for which the gate holds at most. An answer that came
      // only after the hold had run out would miss the deadline.
      ask.deadline = std::chrono::seconds(5);
      LanResult<PeerResponse> answered = request(ask);
      // Read right after the answer. If the write had already gone on, the answer would say
      // nothing about a stalled disk.
      const bool answered_while_held = gate.is_holding();
      EXPECT_TRUE(answered) << answered.error().display();
      EXPECT_TRUE(answered_while_held);
      if (shared) {
        // Shared with the coroutine, so the promise still exists if the wait below gives up before
        // the timer fires.
        auto ticked = std::make_shared<std::promise<bool>>();
        std::future<bool> tick = ticked->get_future();
        boost::asio::co_spawn(
            owner.io,
            [&gate, ticked]() -> boost::asio::awaitable<void> {
              boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
              co_await timer.async_wait(boost::asio::use_awaitable);
              // Records the state of the gate at the moment the timer runs, not later when the
              // test thread gets to look.
              ticked->set_value(gate.is_holding());
            },
            boost::asio::detached);
        ASSERT_EQ(tick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(tick.get());  // it ran while the write was still held
      }

      // The stop has to wait for the held write, so calling it here would block the thread that is
      // to release the gate.
      auto stopping = std::async(std::launch::async, [&] { b.service->stop(); });
      // Polls until the service reports that it no longer runs, for 10 seconds at most. The gate
      // is then released while the stop is already under way, which is the case to be tested.
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           b.service->running() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(b.service->running());
      gate.release();
      EXPECT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      // Only waits for the upload to end. Whether it succeeded is left open, since the service was
      // stopped under it.
      first.wait();
    }
    // The service is gone; the context goes on running the owner's work.
    std::promise<void> ran;
    // Work posted now is run only if the stop left the owner's context going.
    boost::asio::post(owner.io, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// A LocalSend v2 receiver: no upload-offset route, a bare 200 for a stored
// file.
class V2Receiver final : public TransferRoutes {
 public:
  boost::asio::awaitable<HttpResponse> open_session(const std::string& session_id, const DeviceInfo&,
                                                    const std::map<std::string, FileDto>& files,
                                                    const std::filesystem::path&) override {
    PrepareUploadResponse reply{session_id, {}};
    // Makes up one token per offered file, so the sender gets a complete answer and uploads them
    // all.
    for (const auto& [id, file] : files) reply.files[id] = "tok-" + id;
    co_return json_response(write_json(reply));
  }
  boost::asio::awaitable<HttpResponse> upload(HttpRequest& request, BodyReader& body) override {
    std::lock_guard lock(mutex);
    queries.push_back(request.query);
    while (true) {
      // An error and an empty chunk both end the loop; the test compares what was received up to
      // then.
      LanResult<std::string> chunk = co_await body.read_some(65536);
      if (!chunk || chunk->empty()) break;
      received += *chunk;
    }
    co_return status_only(200);
  }
  // The sender asks here how much is already held. With 404 it gets no answer to that and has to
  // send the file from the start.
  boost::asio::awaitable<HttpResponse> upload_offset(HttpRequest&) override { co_return status_only(404); }
  boost::asio::awaitable<HttpResponse> cancel(HttpRequest&) override { co_return status_only(200); }
  std::mutex mutex;
  std::vector<std::string> queries;
  std::string received;
};

TEST(Transfer, SendsToALocalSendReceiver) {
  LoopbackPeer a("Alpha");
  auto v2 = std::make_shared<V2Receiver>();
  LoopbackPeer b("Beta", [](LanServiceOptions&) {});
  // The routes are exchanged while the service is stopped, and the restart brings them into use.
  b.service->stop();
  b.service->set_transfer_routes(v2);
  ASSERT_TRUE(b.service->start());
  ASSERT_TRUE(b.service->store()->trust_device(a.fp(), "Alpha"));
  ASSERT_TRUE(b.service->set_auto_accept(true));
  ASSERT_TRUE(awaited(a.service->add_manual_device(b.address().text())));
  fs::path file = a.dir->path() / "song.mp3";
  // Larger than the 65536 bytes taken in one read, so the body needs at least two.
  std::string data = write_file(file, 70000);
  auto sent = awaited(a.service->send_files(b.fp(), {file}));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(sent->size(), 1u);
  // The received text grows with each upload, so equality also shows that the file was sent once
  // and completely.
  EXPECT_EQ(v2->received, data);
}

}  // namespace
}  // namespace qm::lan
