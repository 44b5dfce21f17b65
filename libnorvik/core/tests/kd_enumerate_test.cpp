/*
 * Tests the terminal enumeration API. One part is a fixed list of supported device types, built
 * with or without the TCPX entry. The other is a list of attached HID terminals found through a
 * fake backend put in place of hidapi. Each accessor takes a list and an index and gives a
 * fallback for an index past the end or a null list, so the tests also probe one past the end. The
 * HID list is made only when some terminal matches; otherwise create gives null.
 */
#include "libnorvik/core/kd_enumerate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/hid.h"

namespace {

// One row of the expected type table: what each accessor should answer at that index.
struct TypeRow {
  KD_dev_type_t type;
  std::uint32_t conns;
  std::uint32_t caps;
  std::string_view manuf;
  std::string_view model;
};

constexpr TypeRow kRba{KD_DEV_TYPE_INGENICO_RBA, 31, 0xFFFFB, "Ingenico", "Ingenico RBA 14+"};
constexpr TypeRow kXpi{KD_DEV_TYPE_VERIFONE_VX, 2, 0x27FFB, "Verifone", "Verifone XPI"};
constexpr TypeRow kSpectrum{KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, 3, 0x2F640, "ID TECH", "ID TECH Spectrum Pro"};
constexpr TypeRow kAugusta{KD_DEV_TYPE_IDTECH_AUGUSTA, 1, 0x28000, "ID TECH", "ID TECH Augusta"};
constexpr TypeRow kTcpx{KD_DEV_TYPE_INGENICO_TCPX, 2, 0x65241, "Ingenico", "Ingenico TCPX"};
// What every accessor answers one past the end: no type, zero connections and capabilities, and
// "Unknown" texts.
constexpr TypeRow kOutOfRange{KD_DEV_TYPE_NONE, 0, 0, "Unknown", "Unknown"};

TEST(KdEnumerate, TypesInOrderWithTcpxLastOnlyWhenAsked) {
  for (bool tcpx : {false, true}) {
    SCOPED_TRACE(tcpx);
    const auto list = KD_enumerate_types_create(tcpx);
    std::vector<TypeRow> expected{kRba, kXpi, kSpectrum, kAugusta};
    if (tcpx) expected.push_back(kTcpx);
    ASSERT_EQ(KD_enumerate_types_len(list.get()), expected.size());
    // Appended after the length check so the loop also probes index len, which must give this
    // fallback row.
    expected.push_back(kOutOfRange);  // one past the end
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(KD_enumerate_types_type(list.get(), i), expected[i].type);
      EXPECT_EQ(KD_enumerate_types_conns(list.get(), i), expected[i].conns);
      EXPECT_EQ(KD_enumerate_types_generic_caps(list.get(), i), expected[i].caps);
      EXPECT_EQ(KD_enumerate_types_manuf(list.get(), i), expected[i].manuf);
      EXPECT_EQ(KD_enumerate_types_model(list.get(), i), expected[i].model);
    }
  }
  // A null list acts as empty: length 0 and the fallback text.
  EXPECT_EQ(KD_enumerate_types_len(nullptr), 0u);
  EXPECT_EQ(KD_enumerate_types_manuf(nullptr, 0), "Unknown");
}

// The fake backend in place of hidapi for the length of a test.
struct FakeHid {
  // Installs the fake backend for the object's lifetime and the destructor clears it, so the
  // FakeHid must outlive each create call in the test.
  FakeHid() : backend(std::make_shared<base::FakeHidBackend>()) { base::set_hid_backend(backend); }
  ~FakeHid() { base::set_hid_backend(nullptr); }
  void add(std::uint16_t vendor, std::uint16_t product, const std::string& serial, const std::string& name) {
    // Every fake device reports the same manufacturer string; the expected manuf values come from
    // the type table, not from this field.
    backend->add_device({"/fake/" + serial, vendor, product, serial, "Maker", name});
  }
  std::shared_ptr<base::FakeHidBackend> backend;
};

TEST(KdEnumerate, HidTerminalsRbaFirstThenIdTech) {
  FakeHid hid;
  // Added out of order, with a device no driver takes: the id tables decide the order.
  hid.add(0x0ACD, 0x3920, "AUG-1", "Augusta");
  // A vendor and product pair that no driver takes; it must be left out, so four devices give
  // three entries.
  hid.add(0x046D, 0xC52B, "MOUSE", "Receiver");
  hid.add(0x0B00, 0x74, "RBA-1", "iSC250");
  hid.add(0x0B00, 0x76, "RBA-2", "Lane/3000");

  const auto found = KD_enumerate_hid_create();
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(KD_enumerate_hid_len(found.get()), 3u);
  const struct {
    KD_dev_type_t type;
    std::string_view serial;
    std::string_view product;
    std::string_view manuf;
    std::string_view model;
  } expected[] = {
      {KD_DEV_TYPE_INGENICO_RBA, "RBA-1", "iSC250", "Ingenico", "Ingenico RBA 14+"},
      {KD_DEV_TYPE_INGENICO_RBA, "RBA-2", "Lane/3000", "Ingenico", "Ingenico RBA 14+"},
      {KD_DEV_TYPE_IDTECH_AUGUSTA, "AUG-1", "Augusta", "ID TECH", "ID TECH Augusta"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(KD_enumerate_hid_type(found.get(), i), expected[i].type);
    EXPECT_EQ(KD_enumerate_hid_serialnum(found.get(), i), expected[i].serial);
    EXPECT_EQ(KD_enumerate_hid_product(found.get(), i), expected[i].product);
    EXPECT_EQ(KD_enumerate_hid_manuf(found.get(), i), expected[i].manuf);
    EXPECT_EQ(KD_enumerate_hid_model(found.get(), i), expected[i].model);
  }
  // Index 3 is one past the end: no type, nullopt for serial and product, and "Unknown" for the
  // table texts; index 99 shows the same for any larger index.
  EXPECT_EQ(KD_enumerate_hid_type(found.get(), 3), KD_DEV_TYPE_NONE);
  EXPECT_EQ(KD_enumerate_hid_serialnum(found.get(), 3), std::nullopt);
  EXPECT_EQ(KD_enumerate_hid_product(found.get(), 3), std::nullopt);
  EXPECT_EQ(KD_enumerate_hid_manuf(found.get(), 3), "Unknown");
  EXPECT_EQ(KD_enumerate_hid_model(found.get(), 99), "Unknown");
}

TEST(KdEnumerate, NothingAttachedGivesNone) {
  FakeHid hid;
  hid.add(0x046D, 0xC52B, "MOUSE", "Receiver");
  const auto found = KD_enumerate_hid_create();
  // With no terminal matched, create returns null rather than an empty list, and the accessors
  // take that null.
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(KD_enumerate_hid_len(found.get()), 0u);
  EXPECT_EQ(KD_enumerate_hid_serialnum(nullptr, 0), std::nullopt);
}

}  // namespace
