/*
 * Feeds raw link texts to normalize_external_url and compares the complete result, so a case fixes
 * both whether a link is accepted and the exact bytes that are handed on. One parameterised test
 * body serves all the tables below; a table row carries a name, an input and the expected outcome,
 * and case_name turns the name into the test's name. The tables are grouped by the part of a link
 * they exercise, so a new rule needs only new rows. Nothing is shared between cases except two
 * constants.
 */
#include "net/external_url.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// A row must have a name unique within its table and made of letters, digits and underscores,
// because GoogleTest builds the test name from it.
struct UrlCase {
  const char* name;
  // A std::string rather than a C string, so that an input can contain a NUL byte.
  std::string input;
  std::optional<std::string> opened;  // none: refused
};

class ExternalUrlTest : public testing::TestWithParam<UrlCase> {};

// Comparing the optionals covers both directions: an unexpected refusal fails, and so does an
// accepted link whose text differs by one byte. The input is printed because the expected value
// alone does not show what was parsed.
TEST_P(ExternalUrlTest, RefusesOrNormalises) {
  const UrlCase& c = GetParam();
  EXPECT_EQ(normalize_external_url(c.input), c.opened) << c.input;
}

// Without this generator GoogleTest would number the cases, and a failure would not say which rule
// broke.
std::string case_name(const testing::TestParamInfo<UrlCase>& p) { return p.param.name; }

// 20 bytes long and already in normal form, so padding its path with letters changes the length
// and nothing else.
const std::string kBase = "https://example.com/";
const std::optional<std::string> kRefused;

// The limit is inclusive: 20 bytes of base plus 8,172 letters make 8,192 and pass, one letter more
// is refused. The last row adds a leading space to a link of exactly 8,192 bytes; the parser would
// trim it, but the length is taken from the raw text, so 8,193 bytes are refused.
INSTANTIATE_TEST_SUITE_P(
    Length, ExternalUrlTest,
    testing::Values(UrlCase{"exactly_8192_bytes", kBase + std::string(8192 - kBase.size(), 'a'),
                            kBase + std::string(8192 - kBase.size(), 'a')},
                    UrlCase{"8193_bytes", kBase + std::string(8193 - kBase.size(), 'a'), kRefused},
                    UrlCase{"spaces_count_towards_the_limit", " " + kBase + std::string(8192 - kBase.size(), 'a'),
                            kRefused}),
    case_name);

// The NUL row passes the length 21 explicitly, since the string would otherwise end before the NUL
// and become a valid link. C2 85 and C2 9F are U+0085 and U+009F, inside the refused range; C2 A0
// is U+00A0, the first character past it, and is percent-encoded instead. C0 AF is an overlong
// form of the slash and therefore invalid UTF-8. Inner spaces become %20 in path, query and
// fragment alike.
INSTANTIATE_TEST_SUITE_P(
    Controls, ExternalUrlTest,
    testing::Values(UrlCase{"trailing_line_feed", "https://example.com/\n", kRefused},
                    UrlCase{"tab_inside", "https://exa\tmple.com/", kRefused},
                    UrlCase{"carriage_return", "https://example.com/\r", kRefused},
                    UrlCase{"nul", std::string("https://example.com/\0", 21), kRefused},
                    UrlCase{"delete", "https://example.com/\x7f", kRefused},
                    UrlCase{"c1_next_line", "https://example.com/\xC2\x85", kRefused},
                    UrlCase{"c1_last", "https://example.com/\xC2\x9F", kRefused},
                    UrlCase{"no_break_space_is_encoded", "https://example.com/\xC2\xA0",
                            "https://example.com/%C2%A0"},
                    UrlCase{"invalid_utf8", "https://example.com/\xFF", kRefused},
                    UrlCase{"overlong_utf8_slash", "https://example.com/\xC0\xAF", kRefused},
                    UrlCase{"leading_and_trailing_spaces", "  https://example.com/a  ", "https://example.com/a"},
                    UrlCase{"inner_space_encoded", "https://example.com/a b?c d#e f",
                            "https://example.com/a%20b?c%20d#e%20f"}),
    case_name);

// The scheme is lowered for tg too, but only http and https hosts are lowered: the URL Standard
// treats other schemes' hosts as opaque text, so "Join" keeps its capital. An empty path likewise
// becomes "/" for https and stays empty for tg. "tg:resolve" and "tg:/resolve" parse as URLs but
// have no host, which is what refuses them.
INSTANTIATE_TEST_SUITE_P(
    Schemes, ExternalUrlTest,
    testing::Values(UrlCase{"https", "https://example.com", "https://example.com/"},
                    UrlCase{"http", "http://example.com/x", "http://example.com/x"},
                    UrlCase{"capitals_lowered", "HTTPS://EXAMPLE.COM/Path?Q=A", "https://example.com/Path?Q=A"},
                    UrlCase{"tg_link", "tg://resolve?domain=quenmoor", "tg://resolve?domain=quenmoor"},
                    UrlCase{"tg_host_keeps_its_case", "TG://Join?invite=AbC", "tg://Join?invite=AbC"},
                    UrlCase{"tg_without_slashes", "tg:resolve?domain=x", kRefused},
                    UrlCase{"tg_one_slash", "tg:/resolve", kRefused},
                    UrlCase{"tg_empty_host", "tg://", kRefused},
                    UrlCase{"tg_empty_host_with_query", "tg://?domain=x", kRefused},
                    UrlCase{"mailto", "mailto:someone@example.com", kRefused},
                    UrlCase{"file", "file:///etc/passwd", kRefused},
                    UrlCase{"ftp", "ftp://example.com/", kRefused},
                    UrlCase{"javascript", "javascript:alert(1)", kRefused},
                    UrlCase{"data", "data:text/html,<b>x</b>", kRefused},
                    UrlCase{"scheme_like_prefix", "https+x://example.com", kRefused},
                    UrlCase{"relative", "/settings", kRefused},
                    UrlCase{"no_colon", "example.com", kRefused},
                    UrlCase{"digit_first", "1https://example.com", kRefused},
                    UrlCase{"empty", "", kRefused},
                    UrlCase{"only_spaces", "   ", kRefused}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Authority, ExternalUrlTest,
    testing::Values(UrlCase{"user_name", "https://user@example.com/", kRefused},
                    UrlCase{"user_and_password", "https://user:pw@example.com/", kRefused},
                    UrlCase{"password_only", "https://:pw@example.com/", kRefused},
                    UrlCase{"host_disguised_as_user", "https://example.com@evil.test/", kRefused},
                    UrlCase{"tg_user", "tg://user@resolve", kRefused},
                    UrlCase{"empty_user_info_drops_away", "https://@example.com/", "https://example.com/"},
                    UrlCase{"empty_host", "https://", kRefused},
                    UrlCase{"empty_host_with_port", "https://:443/", kRefused},
                    UrlCase{"at_sign_without_host", "https://user@/", kRefused},
                    UrlCase{"missing_slashes", "http:example.com", "http://example.com/"},
                    UrlCase{"backslashes", "http:\\\\example.com\\a\\b", "http://example.com/a/b"},
                    UrlCase{"extra_slashes", "https:////example.com", "https://example.com/"},
                    UrlCase{"default_port_removed", "http://example.com:80/", "http://example.com/"},
                    UrlCase{"https_default_port_removed", "https://example.com:0443", "https://example.com/"},
                    UrlCase{"other_port_kept", "https://example.com:8443/a", "https://example.com:8443/a"},
                    UrlCase{"tg_port_kept", "tg://resolve:80", "tg://resolve:80"},
                    UrlCase{"empty_port", "http://example.com:/", "http://example.com/"},
                    UrlCase{"port_too_big", "http://example.com:65536/", kRefused},
                    UrlCase{"port_not_a_number", "http://example.com:8a/", kRefused},
                    UrlCase{"space_in_host", "https://exa mple.com/", kRefused},
                    UrlCase{"forbidden_host_character", "https://exa<mple.com/", kRefused},
                    UrlCase{"percent_escaped_host_decoded", "https://ex%41mple.com/", "https://example.com/"},
                    UrlCase{"escaped_forbidden_host_character", "https://exa%2Fmple.com/", kRefused},
                    UrlCase{"international_host", "https://b\xC3\xBC" "cher.de/", kRefused},
                    UrlCase{"punycode_host", "https://XN--bcher-kva.de/", "https://xn--bcher-kva.de/"},
                    UrlCase{"tg_forbidden_host", "tg://a^b", kRefused}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Addresses, ExternalUrlTest,
    testing::Values(UrlCase{"ipv4", "http://192.168.1.1:8080/", "http://192.168.1.1:8080/"},
                    UrlCase{"ipv4_short_form", "http://127.1/", "http://127.0.0.1/"},
                    UrlCase{"ipv4_hex_and_octal", "http://0x7f.0.0.010/", "http://127.0.0.8/"},
                    UrlCase{"ipv4_one_number", "http://4294967295/", "http://255.255.255.255/"},
                    UrlCase{"ipv4_number_too_big", "http://4294967296/", kRefused},
                    UrlCase{"ipv4_part_too_big", "http://256.1.1.1/", kRefused},
                    UrlCase{"ipv4_five_parts", "http://1.2.3.4.5/", kRefused},
                    UrlCase{"ipv4_trailing_dot", "http://1.2.3.4./", "http://1.2.3.4/"},
                    UrlCase{"ipv4_bad_last_part", "http://1.2.3.0x/", "http://1.2.3.0/"},
                    UrlCase{"name_ending_in_letters", "http://1.2.3.com/", "http://1.2.3.com/"},
                    UrlCase{"name_ending_in_bad_number", "http://a.09/", kRefused},
                    UrlCase{"ipv6_loopback", "http://[0:0:0:0:0:0:0:1]:8080/x", "http://[::1]:8080/x"},
                    UrlCase{"ipv6_first_longest_zero_run", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
                    UrlCase{"ipv6_single_zero_not_compressed", "http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
                    UrlCase{"ipv6_capitals_and_leading_zeros", "http://[ABCD:00EF::]/", "http://[abcd:ef::]/"},
                    UrlCase{"ipv6_embedded_ipv4", "http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
                    UrlCase{"ipv6_all_zero", "http://[::]/", "http://[::]/"},
                    UrlCase{"ipv6_ipv4_leading_zero", "http://[::1.2.3.04]/", kRefused},
                    UrlCase{"ipv6_ipv4_past_the_sixth_piece", "http://[1:2:3:4:5:6:7:1.2.3.4]/", kRefused},
                    UrlCase{"ipv6_too_many_pieces", "http://[1:2:3:4:5:6:7:8:9]/", kRefused},
                    UrlCase{"ipv6_two_compressions", "http://[1::2::3]/", kRefused},
                    UrlCase{"ipv6_unclosed", "http://[::1/", kRefused},
                    UrlCase{"ipv6_zone", "http://[fe80::1%25eth0]/", kRefused},
                    UrlCase{"ipv6_in_tg", "tg://[::1]/x", "tg://[::1]/x"}),
    case_name);

// Escaped dots count as dots: in "/a/%2e%2E/b/%2E" the second segment removes "a" and the last one
// leaves only a trailing slash, giving "/b/". A percent sign without two hex digits is kept, not
// escaped again. The single quote is encoded only in http and https queries, and a backslash
// separates path segments only for those schemes. Just the first question mark and the first hash
// split the link; later ones are ordinary characters.
INSTANTIATE_TEST_SUITE_P(
    PathQueryFragment, ExternalUrlTest,
    testing::Values(UrlCase{"dot_segments", "https://example.com/a/./b/../c", "https://example.com/a/c"},
                    UrlCase{"escaped_dot_segments", "https://example.com/a/%2e%2E/b/%2E", "https://example.com/b/"},
                    UrlCase{"dot_dot_above_root", "https://example.com/../../x", "https://example.com/x"},
                    UrlCase{"final_dot_dot", "https://example.com/a/b/..", "https://example.com/a/"},
                    UrlCase{"path_characters_encoded", "https://example.com/{a}`\"<>|",
                            "https://example.com/%7Ba%7D%60%22%3C%3E|"},
                    UrlCase{"broken_escape_kept", "https://example.com/%zz", "https://example.com/%zz"},
                    UrlCase{"query_quote_encoded_for_web_schemes", "https://example.com/?a='b'",
                            "https://example.com/?a=%27b%27"},
                    UrlCase{"query_quote_kept_for_tg", "tg://msg?text='b'", "tg://msg?text='b'"},
                    UrlCase{"empty_query_kept", "https://example.com/?", "https://example.com/?"},
                    UrlCase{"question_mark_in_query", "https://example.com/?a?b", "https://example.com/?a?b"},
                    UrlCase{"fragment_encoded", "https://example.com#x`y", "https://example.com/#x%60y"},
                    UrlCase{"hash_in_fragment", "https://example.com/#a#b", "https://example.com/#a#b"},
                    UrlCase{"tg_backslash_is_path", "tg://h/a\\b", "tg://h/a\\b"},
                    UrlCase{"non_ascii_path_encoded", "https://example.com/\xE4\xB8\xAD", "https://example.com/%E4%B8%AD"}),
    case_name);

}  // namespace
}  // namespace qm
