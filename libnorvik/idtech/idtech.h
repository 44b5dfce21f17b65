// The ID TECH protocol layer that the Spectrum Pro and Augusta drivers share:
//   idtech_frame.h      NGA frames and the field readers and writers
//   idtech_layers.h     the "IDTECH_HID" and "IDTECH_SERIAL" io layers
//   idtech_messenger.h  the messenger with resends, reply reading and classification
//   idtech_codes.h      NAK codes (texts, results) and EMV response codes
//   idtech_emv.h        load-data and transaction bodies, transaction reply parsers
//   idtech_msr.h        the encrypted swipe record and the encryption schemes
//   idtech_tlv.h        TLVs over hex text with the reader's flag bits
//   idtech_display.h    display output messages and their texts
#pragma once

#include "libnorvik/idtech/idtech_codes.h"
#include "libnorvik/idtech/idtech_display.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/idtech/idtech_layers.h"
#include "libnorvik/idtech/idtech_messenger.h"
#include "libnorvik/idtech/idtech_msr.h"
#include "libnorvik/idtech/idtech_tlv.h"
