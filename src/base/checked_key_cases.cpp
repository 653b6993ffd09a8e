// Cases of the message-key check, chosen by -DCASE_...: the keys that must
// pass compile and link together into a program (CASE_COMPILES); every
// other case must be refused by the compiler naming
// message_key_missing_from_message_keys_def. checked_key_test.cmake compiles
// every case with g++ and with clang, since the two reach the check through
// different rules for consteval.

#include "base/message_keys.h"
#include "base/result.h"

namespace {

#if defined(CASE_COMPILES)
qm::Status listed_literal() { return qm::fail("customRules.invalidUrl", "detail"); }
qm::Status listed_constant() { return qm::fail_with(qm::keys::kProxyPortUnavailable, {{"port", 7890}}); }
// Words of another system (no dot, or a space) are answered as they are.
qm::Status system_words() { return qm::fail("Connection refused"); }
// A default member initializer is evaluated where the object is built, not
// where the member is declared.
struct Probe {
  qm::Status reply = qm::fail("customRules.invalidUrl");
  qm::Status words = qm::fail("not asked");
};
qm::Status outcome() {
  (void)listed_literal();
  (void)listed_constant();
  (void)system_words();
  return Probe{}.reply;
}
#elif defined(CASE_UNLISTED_LITERAL)
qm::Status outcome() { return qm::fail("customRules.notInTheList"); }
#elif defined(CASE_UNLISTED_WITH_VALUES)
qm::Status outcome() { return qm::fail_with("native.notInTheList", {{"port", 1}}); }
#elif defined(CASE_UNLISTED_CONSTANT)
constexpr char kStray[] = "native.strayKey";
qm::Status outcome() { return qm::fail(kStray); }
#elif defined(CASE_UNLISTED_MEMBER_DEFAULT)
struct Probe {
  qm::Status reply = qm::fail("customRules.notInTheList");
};
qm::Status outcome() { return Probe{}.reply; }
#else
#error "no case chosen"
#endif

}  // namespace

int main() { return outcome().has_value() ? 1 : 0; }
