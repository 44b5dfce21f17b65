// The Augusta driver against the simulated reader on the fake HID backend, with a manual clock
// and TZ=UTC, on the shared ID TECH rig (libnorvik/idtech/testing).
#pragma once

#include "augusta.h"
#include "idtech_sim.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/idtech/testing/idtech_rig.h"

#include <gtest/gtest.h>

namespace augtest {

using idtechtest::Done;
using idtechtest::Sent;
using idtechtest::test_card;

inline constexpr std::string_view kSerial = "AUG0000001";

class AugustaTest : public ::testing::Test, public idtechtest::ReaderRig {
public:
  void SetUp() override;
  void TearDown() override { stop(); }

  // The reader (serial kSerial unless given) and a device for it, addressed by its serial
  // number; not opened yet.
  void make(idtechsim::Options options = {}, const KD_load_t* load = nullptr);
  // make() and an open that went well; the commands of the open are forgotten.
  void make_open(idtechsim::Options options = {}, const KD_load_t* load = nullptr);
  Done open_device();

  idtechsim::Augusta& reader() { return idtechsim::augusta(*sim); }
  KD_augusta_t& driver() { return *KD_augusta(dev.get()); }
  base::Store& store() { return dev->store; }
};

}  // namespace augtest
