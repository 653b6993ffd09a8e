// One large file between two LAN services on loopback over HTTPS:
//   - the whole send, and the sender's digest before its offer, timed; the
//     receiver digests while it writes, so the upload (send minus the
//     sender's digest) includes every byte of its work;
//   - the upload rate beside curl posting the same file to a TLS sink of the
//     same server stack in the same run (ratio; target >= 1.0);
//   - the upload piece size: 4 KiB beside the default on a quarter of the
//     file;
//   - a resume at 50 %: the bytes sent again.
// Usage: bench_lan_transfer [MiB] (default 1024). Files, the sent and the
// received ones, live in /dev/shm.

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <boost/asio/io_context.hpp>

#include "lan_http/http_server.h"
#include "lan_service/file_digest.h"
#include "testing/lan_peers.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::lan;
using qm::lan::fixtures::awaited;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void make_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

struct Peers {
  explicit Peers(std::size_t piece, std::function<ssize_t(int, const void*, std::size_t)> write = {})
      : a("Alpha", [piece](LanServiceOptions& o) { o.upload.piece = piece; }),
        b("Beta", [write](LanServiceOptions& o) {
          if (write) o.receiver.write = write;
        }) {
    (void)awaited(a.service->add_manual_device(b.address().text()));
    (void)b.service->store()->trust_device(a.fp(), "Alpha");
    (void)b.service->set_auto_accept(true);
  }
  fixtures::LoopbackPeer a, b;
};

// Seconds for one send, or a negative number on failure.
double send(Peers& peers, const fs::path& file) {
  auto start = Clock::now();
  auto sent = awaited(peers.a.service->send_files(peers.b.fp(), {file}));
  if (!sent || sent->empty()) {
    std::cout << "send failed: " << (sent ? "cancelled" : sent.error().display()) << "\n";
    return -1;
  }
  return seconds_since(start);
}

// curl posting `file` to a TLS sink that reads and drops the body.
double curl_seconds(const fs::path& file, const fs::path& dir) {
  boost::asio::io_context io;
  auto identity = load_or_create_device_identity(dir / "sink");
  auto tls = identity ? build_server_tls(*identity) : LanResult<TlsContext>(lan_fail(LanErrorKind::kConfig));
  if (!tls) return -1;
  Route sink;
  sink.method = Method::kPost;
  sink.path = "/sink";
  sink.body = Route::Body::kStream;
  sink.stream_handler = [](HttpRequest&, BodyReader& body) -> boost::asio::awaitable<HttpResponse> {
    while (true) {
      LanResult<std::string> chunk = co_await body.read_some(64 * 1024);
      if (!chunk || chunk->empty()) break;
    }
    co_return status_only(200);
  };
  auto server = HttpServer::start(io, "127.0.0.1", 0, *tls, {sink}, LanTimings{});
  if (!server) return -1;
  std::jthread runner([&io] { io.run(); });
  std::string command = "curl -sk --http1.1 -X POST -T '" + file.string() + "' -o /dev/null -w '%{time_total}' https://" +
                        (*server)->local_endpoint().text() + "/sink";
  FILE* pipe = ::popen(command.c_str(), "r");
  char out[64] = {};
  std::size_t n = pipe ? std::fread(out, 1, sizeof out - 1, pipe) : 0;
  int status = pipe ? ::pclose(pipe) : -1;
  (*server)->stop();
  io.stop();
  if (n == 0 || status != 0) return -1;
  return std::atof(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t size = mib << 20;
  qm::test::TempDir scratch;
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") / scratch.path().filename() : scratch.path();
  fs::create_directories(dir);
  // The services' data and receive folders (made under TMPDIR) live there
  // too: the receiver's copy of the file then costs its write, not the
  // write-back of a disk the machine shares with other work, which curl's
  // sink never pays.
  if (dir != scratch.path()) ::setenv("TMPDIR", dir.c_str(), 1);
  fs::path file = dir / "payload.bin";
  make_file(file, size);
  double mb = static_cast<double>(size) / 1e6;

  auto hashed = Clock::now();
  (void)file_sha256(file);
  double hash_s = seconds_since(hashed);
  double send_s = 0;
  {
    Peers peers(UploadClientTimings{}.piece);
    send_s = send(peers, file);
  }
  if (send_s < 0) return 1;
  double upload_s = std::max(send_s - hash_s, 1e-6);
  double curl_s = curl_seconds(file, dir);
  std::printf("file: %llu MiB over HTTPS on loopback\n", static_cast<unsigned long long>(mib));
  std::printf("whole send:               %.2f s\n", send_s);
  std::printf("sender digest:            %.2f s (%.0f MB/s)\n", hash_s, mb / hash_s);
  std::printf("upload (send - digest):   %.2f s (%.0f MB/s; receiver's digest and move included)\n", upload_s,
              mb / upload_s);
  if (curl_s > 0) {
    std::printf("curl to a TLS sink:       %.2f s (%.0f MB/s)\n", curl_s, mb / curl_s);
    std::printf("upload / curl rate:       %.2f (target >= 1.0)\n", curl_s / upload_s);
  } else {
    std::printf("curl to a TLS sink:       not measured\n");
  }

  // Piece size on a quarter of the file.
  fs::path quarter = dir / "quarter.bin";
  make_file(quarter, size / 4);
  for (std::size_t piece : {std::size_t(4 * 1024), UploadClientTimings{}.piece}) {
    Peers peers(piece);
    double s = send(peers, quarter);
    std::printf("piece %7zu B: %.2f s for %llu MiB\n", piece, s, static_cast<unsigned long long>(mib / 4));
  }

  // Resume at 50 %: the receiver's disk fills at half, then the send is
  // repeated; only the rest should travel again.
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> full{true};
  Peers peers(UploadClientTimings{}.piece, [&](int fd, const void* data, std::size_t n) -> ssize_t {
    if (full && written + n > size / 2) {
      errno = ENOSPC;
      return -1;
    }
    ssize_t w = ::write(fd, data, n);
    if (w > 0) written += static_cast<std::uint64_t>(w);
    return w;
  });
  (void)awaited(peers.a.service->send_files(peers.b.fp(), {file}));
  std::uint64_t first = written;
  full = false;
  auto resumed = Clock::now();
  double ok = send(peers, file);
  double resume_s = ok < 0 ? -1.0 : seconds_since(resumed);
  std::printf("resume at %.0f %%: %.2f s (%.2f of the whole send; target about 0.5), bytes written again beyond "
              "the file: %lld\n",
              100.0 * static_cast<double>(first) / static_cast<double>(size), resume_s, resume_s / send_s,
              static_cast<long long>(written.load()) - static_cast<long long>(size));
  fs::remove_all(dir);
  return 0;
}
