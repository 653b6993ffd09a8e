/*
 * Turns rule-set files from one form to another: zstd frames in both directions, JSON with
 * comments into plain JSON, and a parsed source document into its list of rules. make_srs() and
 * make_mrs() both pack through zstd_compress(), the first with a magic and a version byte in
 * front. Malformed input comes back as a failed Result.
 */
#include "rule_set_format.h"

#include <zstd.h>

#include <vector>

#include "config_parts.h"

namespace qm::core {

bool has_zstd_magic(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == kZstdMagic; }

Result<std::string> zstd_decompress(std::string_view frame, std::size_t limit) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream) return fail("zstd.failed", "no decoder");
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::string out;
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  // Non-zero at the start so that empty input still enters the loop and fails as truncated instead
  // of returning an empty string.
  std::size_t last = 1;
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer piece{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &piece, &in);
    if (ZSTD_isError(last)) return fail("zstd.invalid", ZSTD_getErrorName(last));
    out.append(chunk.data(), piece.pos);
    // Checked after each chunk, so a small frame that expands hugely stops within one chunk of the
    // limit.
    if (out.size() > limit) return fail("zstd.tooLarge");
    if (piece.pos == 0 && in.pos == in.size && last != 0) return fail("zstd.invalid", "truncated frame");
    if (last == 0 && in.pos < in.size) return fail("zstd.invalid", "bytes after the frame");
  }
  return out;
}

std::string zstd_compress(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  // An error yields an empty string, which no valid frame is.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

Result<std::string> strip_json_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      // The escaped character is copied unseen, so the quote in \" does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      // The loop stops on the newline and the for step skips it, so it is put back here.
      out.push_back('\n');
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return fail("jsonc.unterminatedComment");
      out.push_back(' ');
      i = end + 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string make_srs(std::string_view source_json) {
  std::string out(kSrsMagic);
  out.push_back(kSrsVersion);
  return out + zstd_compress(source_json);
}

std::string make_mrs(std::string_view json) { return zstd_compress(json); }

Result<Json> rules_of_source(const Json& source) {
  if (!source.is_object()) return fail("ruleSet.invalid", "a rule-set source is a JSON object");
  if (auto version = source.find("version"); version != source.end()) {
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() < 1 || version->get<std::uint64_t>() > 3) {
      return fail("ruleSet.invalid", "version: expected 1, 2 or 3");
    }
  }
  auto rules = source.find("rules");
  // A source without rules is valid and gives an empty list.
  if (rules == source.end()) return Json::array();
  RETURN_IF_ERROR(config_parts::check_headless_rules(*rules, "rules"));
  return *rules;
}

}  // namespace qm::core
