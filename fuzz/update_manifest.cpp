// The update manifest as fetched, judged against a fixed application key,
// and the signature and key texts on their own.

#include <cstddef>
#include <cstdint>
#include <string>

#include "updates/app_update.h"
#include "updates/update_signature.h"
#include "fuzz_input.h"

// The choice picks one group of parsers, so each run exercises a single case. Results are
// discarded, as only a crash or a sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::desktop;
  auto [choice, text] = qm::fuzz::split_input(data, size, 4);
  UpdatePublicKey key;
  // A fixed id makes the same input take the same path in every run.
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  switch (choice) {
    case 0:
      (void)read_update_manifest(text, key, "0.1.0", "");
      (void)read_update_manifest(text, key, "0.1.0", "https://mirror.example/updates/");
      break;
    case 1: {
      auto signature = parse_update_signature(text);
      // Verification and the file name both need a parsed signature.
      if (signature) {
        (void)verify_update_signature(key, *signature, "package");
        (void)signed_file_name(*signature);
      }
      break;
    }
    case 2:
      (void)parse_update_public_key(text);
      break;
    default: {
      // Five bytes split into two and three; empty text gives two empty halves.
      auto half = text.size() / 2;
      (void)parse_version(text);
      (void)rebase_download_url(text.substr(0, half), text.substr(half));
      break;
    }
  }
  return 0;
}
