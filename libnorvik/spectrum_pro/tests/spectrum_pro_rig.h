// The Spectrum Pro driver against the simulated reader, on the fake HID backend (or a
// pseudo-terminal) with a manual clock, on the shared ID TECH rig (libnorvik/idtech/testing).
#pragma once

#include "idtech_sim.h"
#include "libnorvik/idtech/testing/idtech_rig.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "spectrum_pro.h"

#include <gtest/gtest.h>

#include <string>

namespace sptest {

using idtechtest::Done;
using idtechtest::Sent;
using idtechtest::test_card;

class SpectrumProTest : public ::testing::Test, public idtechtest::ReaderRig {
public:
  void TearDown() override { stop(); }

  // The reader (PIN pad as given) and a device for it; not opened yet.
  void make(const std::string& pinpad = "none", KD_conn_t conn = KD_CONN_HID);
  void make(idtechsim::Options options, KD_conn_t conn = KD_CONN_HID);
  // Opens; the open's outcome.
  Done open_device();
  Done close_device();

  idtechsim::SpectrumPro& reader() { return idtechsim::spectrum_pro(*sim); }
  KD_spectrum_pro_t& driver() { return *KD_spectrum_pro(dev.get()); }
  base::Store& store() { return dev->store; }
};

}  // namespace sptest
