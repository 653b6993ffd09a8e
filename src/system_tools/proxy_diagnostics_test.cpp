/*
 * Writes one value after another into a file-backed settings store in a temporary directory and
 * compares the message key the diagnostics return for each.
 */
#include "system_tools/proxy_diagnostics.h"

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/internet_settings_file.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using platform::RawValue;
using platform::ValueType;

TEST(ProxyDiagnostics, OnlyANonZeroFourByteNumberIsOn) {
  test::TempDir dir;
  platform::InternetSettingsFile store(dir / "internet-settings.json", atomic_write_file);
  struct Case {
    const char* name;
    std::optional<RawValue> value;
    const char* answer;
  };
  // The big-endian row carries its 1 in the last byte. The eight-byte row is not zero either, but
  // has the wrong size and must read as off.
  const Case cases[] = {
      {"number 1", platform::number_value(1), "native.systemProxyEnabled"},
      {"number 0", platform::number_value(0), "native.systemProxyDisabled"},
      {"big-endian 1", RawValue{ValueType::kDwordBigEndian, std::string("\0\0\0\1", 4)}, "native.systemProxyEnabled"},
      {"text 1", platform::text_value("1"), "native.systemProxyDisabled"},
      {"eight bytes", RawValue{ValueType::kBinary, std::string("\1\0\0\0\0\0\0\0", 8)}, "native.systemProxyDisabled"},
      {"absent", std::nullopt, "native.systemProxyDisabled"},
  };
  for (const Case& c : cases) {
    // The cases share one store, so the previous value is removed first; otherwise "absent" would
    // be tested against the eight bytes.
    auto key = store.open(platform::KeyAccess::kReadWrite).value();
    (void)key->remove(platform::kProxyEnable);
    if (c.value) {
      ASSERT_TRUE(key->write(platform::kProxyEnable, *c.value));
    }
    EXPECT_EQ(proxy_diagnostics_task(store).value(), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace qm
